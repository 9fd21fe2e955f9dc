#pragma once
// What a content file must be before anything may vouch for it: the manifest's MD5 and,
// in a signed release, the SHA-256 and size its statement gives. One check for every
// place that looks at a file already on disk (a staged file an earlier pass left, a patched
// file, a copy a rollback puts back), reading the file once for both digests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/update/release_statement.h"

namespace hotlaunch::update {

// The line in front of every refusal of a signed-release check.
inline constexpr const char* kRefusal = "release check failed: ";

struct Expected {
  std::string md5;                     // the manifest's, any letter case
  std::optional<SignedFile> signedAs;  // a signed release's SHA-256 and exact size
};

// Whether two digests in hexadecimal are the same, whatever their letter case.
bool SameDigest(std::string_view a, std::string_view b);

// Why bytes with these digests and this size are not `expected`; empty when they are.
std::string MismatchOf(const Expected& expected, std::string_view md5,
                       std::optional<std::string_view> sha256, int64_t size);

// Reads `path` once and says why it is not `expected` ("… does not exist" included);
// empty when it is. A read error is a mismatch too, with the error's text.
std::string Verify(platform::FileSystem& files, const std::string& path, const Expected& expected);

}  // namespace hotlaunch::update
