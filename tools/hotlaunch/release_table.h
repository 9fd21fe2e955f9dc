#pragma once
// The release table of the version server: which release each device's version query is
// answered with. Per channel (the query's channelId; "*" stands for every channel without
// a track of its own) and optionally per range of app versions (its appVer), a track names
// the current release and a candidate with a rollout share. A device takes the candidate
// when its bucket, a stable hash of its device id and the candidate's id, falls below the
// share: the same device keeps its answer as the share grows, and another candidate
// draws other devices.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hotlaunch::tools {

struct Release {
  std::string id;
  std::string version;  // the version line its tree serves
  int64_t serial = 0;   // of its signed statement; 0 when unsigned
  std::string from;     // a re-signed copy of this release (a signed rollback)
  int64_t registered = 0;
  int64_t haltedAt = 0;  // 0: not halted
  std::string haltReason;
};

struct Track {
  std::string channel;               // "*": every channel without a track of its own
  std::string appFrom, appTo;        // app versions it serves, both ends included; "" = open
  std::string current;               // "" = none: the version file's own answer
  std::string candidate;             // "" = none
  int64_t shareBasisPoints = 0;      // the candidate's share, 0 to 10000
  int64_t haltShareBasisPoints = 0;  // the halt rule: 0 = none
  int64_t haltMinDevices = 0;
};

// Basis points (hundredths of a percent), so that 0.5 % is exact.
constexpr int64_t kShareScale = 10000;

// The device's bucket for `candidate`, 0 to kShareScale - 1.
int64_t Bucket(const std::string& deviceId, const std::string& candidate);

// Compares dotted app versions part by part, numbers as numbers ("1.10" > "1.9"); a part
// that is not a number compares as text.
int CompareAppVersions(const std::string& a, const std::string& b);

// "FROM..TO", "FROM..", "..TO" or one version; std::invalid_argument says what is wrong.
void ParseAppVersionRange(const std::string& text, std::string& from, std::string& to);
std::string AppVersionRangeText(const Track& track);

struct ReleaseTable {
  std::vector<Release> releases;
  std::vector<Track> tracks;

  const Release* FindRelease(const std::string& id) const;
  // The track that serves `channel` and `appVersion`: the channel's own before "*".
  const Track* TrackFor(const std::string& channel, const std::string& appVersion) const;

  // The release a device is answered with; empty when no track serves it.
  std::string Choose(const std::string& channel, const std::string& appVersion,
                     const std::string& deviceId) const;
};

}  // namespace hotlaunch::tools
