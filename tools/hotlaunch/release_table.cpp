/*
 * Picks the release that answers a device's version query. Choose asks TrackFor for the track
 * serving the channel and app version, which relies on CompareAppVersions for the range ends, then
 * weighs Bucket against the track's share to return the candidate or the current release.
 * ParseAppVersionRange and AppVersionRangeText turn such a range from text into its two ends and
 * back.
 */
#include "tools/hotlaunch/release_table.h"

#include <cctype>
#include <stdexcept>

#include "hotlaunch/platform/crypto.h"

namespace hotlaunch::tools {

// The newline keeps the two ids apart, so "ab" with "c" and "a" with "bc" hash differently.
int64_t Bucket(const std::string& deviceId, const std::string& candidate) {
  // SHA-256 rather than std::hash: the same on every machine and in every build, so
  // several servers (and the next release of this one) put a device in the same bucket.
  const std::string digest = platform::Sha256Hex(candidate + "\n" + deviceId);
  // Fifteen hex digits are 60 bits, which stoull holds without overflow.
  const uint64_t top = std::stoull(digest.substr(0, 15), nullptr, 16);
  return static_cast<int64_t>(top % static_cast<uint64_t>(kShareScale));
}

int CompareAppVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    size_t ie = a.find('.', i), je = b.find('.', j);
    if (ie == std::string::npos) ie = a.size();
    if (je == std::string::npos) je = b.size();
    // A missing part counts as "0", so "1.2" equals "1.2.0" and an empty version equals "0".
    const std::string pa = i < a.size() ? a.substr(i, ie - i) : "0";
    const std::string pb = j < b.size() ? b.substr(j, je - j) : "0";
    auto numeric = [](const std::string& p) {
      // Up to 18 digits fit a long long, so stoll cannot throw; a longer or empty part compares as
      // text.
      if (p.empty() || p.size() > 18) return false;
      for (char c : p)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      return true;
    };
    if (numeric(pa) && numeric(pb)) {
      const long long x = std::stoll(pa), y = std::stoll(pb);
      if (x != y) return x < y ? -1 : 1;
    } else if (pa != pb) {
      return pa < pb ? -1 : 1;
    }
    i = ie + 1;
    j = je + 1;
  }
  return 0;
}

void ParseAppVersionRange(const std::string& text, std::string& from, std::string& to) {
  const size_t dots = text.find("..");
  if (dots == std::string::npos) {
    from = to = text;
  } else {
    // The first ".." splits: "1.2.." gives from "1.2" and an open end.
    from = text.substr(0, dots);
    to = text.substr(dots + 2);
  }
  if (from.empty() && to.empty())
    throw std::invalid_argument("an app version range names at least one end: FROM..TO");
  if (!from.empty() && !to.empty() && CompareAppVersions(from, to) > 0)
    throw std::invalid_argument("the range's first version " + from + " is above its last " + to);
  for (const std::string* end : {&from, &to})
    for (char c : *end)
      if (static_cast<unsigned char>(c) < 0x20 || c == ' ')
        throw std::invalid_argument("an app version holds no spaces or control characters");
}

std::string AppVersionRangeText(const Track& track) {
  if (track.appFrom.empty() && track.appTo.empty()) return "";
  if (track.appFrom == track.appTo) return track.appFrom;
  return track.appFrom + ".." + track.appTo;
}

const Release* ReleaseTable::FindRelease(const std::string& id) const {
  for (const Release& r : releases)
    if (r.id == id) return &r;
  return nullptr;
}

const Track* ReleaseTable::TrackFor(const std::string& channel,
                                    const std::string& appVersion) const {
  auto serves = [&](const Track& t) {
    return (t.appFrom.empty() || CompareAppVersions(appVersion, t.appFrom) >= 0) &&
           (t.appTo.empty() || CompareAppVersions(appVersion, t.appTo) <= 0);
  };
  // Table order decides within a pass. When the channel's own tracks do not cover the app version,
  // the "*" tracks still get their turn.
  for (const char* pass : {"own", "*"}) {
    const std::string wanted = std::string(pass) == "*" ? "*" : channel;
    for (const Track& t : tracks)
      if (t.channel == wanted && serves(t)) return &t;
  }
  return nullptr;
}

std::string ReleaseTable::Choose(const std::string& channel, const std::string& appVersion,
                                 const std::string& deviceId) const {
  const Track* track = TrackFor(channel, appVersion);
  if (!track) return "";
  // Share 2500 gives the candidate to buckets 0 to 2499; bucket 2500 stays on the current release.
  if (!track->candidate.empty() && track->shareBasisPoints > 0 &&
      Bucket(deviceId, track->candidate) < track->shareBasisPoints)
    return track->candidate;
  return track->current;
}

}  // namespace hotlaunch::tools
