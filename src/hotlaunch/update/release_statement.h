#pragma once
// Signed releases. The manifest's MD5s come from the same host as the files, so they
// only catch damage on the way; a release statement, signed by the publisher's private
// key, binds the version, a serial that only grows, the manifest and every file (SHA-256
// and size) to the publisher. A build that trusts public keys takes a release only when
// the statement is signed by one of them, is not older than the newest this device has
// accepted (a replayed old release) and has not expired (a host withholding newer ones).
//
// The file beside "updatever.txt" holds the statement's JSON text as a string, so that
// the signed bytes are exactly the bytes checked, and one signature per signing key:
//   {"statement":"{\"format\":1,\"version\":...}","signatures":[{"keyId":..,"signature":..}]}
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/platform/signature.h"

namespace hotlaunch::update {

// Why a statement, or a file measured against it, is refused.
class StatementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a statement says of one file.
struct SignedFile {
  std::string sha256;  // 64 lowercase hexadecimal digits
  int64_t size = 0;
};

// The reason `sha256` and `size` are not `expected`; empty when they are.
std::string MismatchOf(const SignedFile& expected, std::string_view sha256, int64_t size);

// The public keys a build trusts. A build that names keys checks every release even when
// none of the names can be read: nothing is then accepted, rather than everything.
class ReleaseKeys {
 public:
  ReleaseKeys() = default;  // releases are not signed
  // Each text is PEM or its Base64 body; one that is not an Ed25519 public key is logged
  // and left out.
  explicit ReleaseKeys(const std::vector<std::string>& texts);
  bool Enabled() const { return enabled_; }
  const std::vector<platform::Ed25519PublicKey>& keys() const { return keys_; }

 private:
  bool enabled_ = false;
  std::vector<platform::Ed25519PublicKey> keys_;
};

// What a build is, as its build record says: the game (ProductID) and the distribution
// agent it is made for (AgentName). A statement names the game it is for, and the agent
// where a studio keeps one content tree per agent, so that one key can sign the trees of
// several games or channels without one tree's release installing on another's devices.
struct BuildIdentity {
  std::string product;
  std::string agent;
  // This build's, from the loaded build record (empty texts before it is loaded).
  static BuildIdentity OfThisBuild();
};

struct ReleaseStatement {
  // In the content tree and, fetched, in storage; the accepted one of the recorded version
  // is kept in storage under the local name.
  static constexpr std::string_view kServerName = "updaterelease.json";
  static constexpr std::string_view kLocalName = "localrelease.json";
  // Room for the statement of the largest manifest the pass accepts (its byte and line
  // caps, checked against the pass's own where the pass is built): each line of it (path,
  // MD5, size: 43 bytes beside the path) becomes an entry of 97 (the SHA-256 and quotes,
  // escaped once more in the file), 54 bytes more a line; 1 MiB for the rest.
  static constexpr size_t kManifestBytesCovered = 256u << 20;
  static constexpr size_t kManifestLinesCovered = 2'000'000;
  static constexpr size_t kEntryBytesBeyondManifestLine = 54;
  static constexpr size_t kMaxBytes =
      kManifestBytesCovered + kManifestLinesCovered * kEntryBytesBeyondManifestLine + (1u << 20);
  static constexpr int64_t kFormat = 1;
  // The stored setting that holds the highest serial this device accepted (as text).
  static constexpr std::string_view kSerialSetting = "ReleaseSerial";

  std::string version;  // the version line of "updatever.txt"
  // The game (a build record's ProductID) and, when set, the one agent whose builds may
  // take it. Empty product: a statement of an older publish, which named no game.
  std::string product;
  std::string agent;
  int64_t serial = 0;
  int64_t published = 0;           // seconds since 1970-01-01 UTC
  std::optional<int64_t> expires;  // the same; absent: the statement does not expire
  SignedFile manifest;             // "dllfiles.txt"
  std::string webListName;         // "dllfiles.txt_" + version; empty without web files
  SignedFile webList;
  std::map<std::string, SignedFile> files;  // by manifest path

  // The entry for `path`, or null.
  const SignedFile* Find(std::string_view path) const;

  // The statement's JSON text: what is signed.
  std::string ToJson() const;
  // The statement file, signed with each of `privatePems` (KeyError for a key that is not
  // an Ed25519 private key).
  std::string Sign(const std::vector<std::string>& privatePems) const;

  // Reads a statement file whose signature by one of `keys` checks out; StatementError
  // says what is wrong (not a statement, no signature by a trusted key, a field missing).
  static ReleaseStatement Verify(std::string_view file, const ReleaseKeys& keys);
  // Reads a statement file without looking at its signatures (publish reads its own
  // previous statement for the serial); StatementError as above.
  static ReleaseStatement ReadUnchecked(std::string_view file);

  // StatementError unless this statement may be taken for `versionLine` by the build
  // `build` on a device whose highest accepted serial is `highestSerial`, at `now` (seconds
  // since 1970 UTC). A statement for another game or agent, or one that names no game, is
  // refused first: its serial says nothing of this build's releases.
  void CheckAcceptable(std::string_view versionLine, int64_t highestSerial, int64_t now,
                       const BuildIdentity& build) const;
};

// The highest serial this device accepted (0 when none), and recording a new one; both
// through the engine's stored settings.
int64_t HighestAcceptedSerial();
void RecordAcceptedSerial(int64_t serial);

// The statement's time text, "yyyy-MM-dd HH:mm:ss UTC".
std::string UtcTimeText(int64_t secondsSince1970);

}  // namespace hotlaunch::update
