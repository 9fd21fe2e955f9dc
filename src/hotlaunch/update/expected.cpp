/*
 * Checks content against its manifest MD5 and, in a signed release, its signed SHA-256 and size.
 * Verify streams a file through the digests and hands the results to MismatchOf, where an empty
 * string means a match.
 */
#include "hotlaunch/update/expected.h"

#include <algorithm>
#include <cctype>

#include "hotlaunch/platform/crypto.h"

namespace hotlaunch::update {

namespace {
// Files are read back in pieces of this size.
constexpr size_t kPieceSize = 1 << 20;
}  // namespace

bool SameDigest(std::string_view a, std::string_view b) {
  // Passing both ends makes digests of different lengths unequal; unsigned char keeps tolower's
  // argument in its valid range.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string MismatchOf(const Expected& expected, std::string_view md5,
                       std::optional<std::string_view> sha256, int64_t size) {
  if (!SameDigest(md5, expected.md5))
    return "its MD5 is " + std::string(md5) + ", the manifest says " + expected.md5;
  // Without a signed entry the MD5 alone decides, and the size is not compared.
  if (!expected.signedAs) return {};
  return MismatchOf(*expected.signedAs, sha256.value_or(""), size);
}

std::string Verify(platform::FileSystem& files, const std::string& path, const Expected& expected) {
  platform::Md5 md5;
  std::optional<platform::Sha256> sha;
  if (expected.signedAs) sha.emplace();
  int64_t size = 0;
  try {
    const bool found = files.ReadPieces(path, kPieceSize, [&](std::string_view piece) {
      md5.Update(piece.data(), piece.size());
      if (sha) sha->Update(piece.data(), piece.size());
      size += static_cast<int64_t>(piece.size());
    });
    // Returned before the digests are finished, so a missing file is not judged as one of zero
    // bytes.
    if (!found) return path + " does not exist";
  } catch (const std::exception& e) {
    return e.what();
  }
  std::optional<std::string> shaHex;
  if (sha) shaHex = sha->FinishHex();
  return MismatchOf(expected, md5.FinishHex(), shaHex, size);
}

}  // namespace hotlaunch::update
