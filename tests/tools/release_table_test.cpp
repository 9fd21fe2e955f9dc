// The release table's choices: app versions compared part by part, ranges, the track that
// serves a device, and a device's bucket.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/hotlaunch/release_table.h"

namespace hotlaunch {
namespace {

using tools::ReleaseTable;
using tools::Track;

// Checks the choice of a release from its smallest piece up: comparing versions, reading range
// text, then Choose, which picks a track by channel and app version and splits devices by Bucket
// when that track has a candidate. The tables are built in memory, so no file or server takes
// part.
TEST(ReleaseTableTest, AppVersionsComparePartByPartNumbersAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const std::vector<Case> cases = {
      {"1.10", "1.9", 1},         {"1.2", "1.2.0", 0}, {"1.2.1", "1.2", 1}, {"2", "10", -1},
      {"1.0-beta", "1.0-rc", -1}, {"1.a", "1.10", 1},  {"", "0", 0},        {"007", "7", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    EXPECT_EQ(tools::CompareAppVersions(c.a, c.b), c.order);
    // Swapping the arguments must flip the sign, so "2" against "10" gives -1 and the reverse
    // gives 1; a row with order 0 must be equal both ways.
    EXPECT_EQ(tools::CompareAppVersions(c.b, c.a), -c.order);
  }
}

TEST(ReleaseTableTest, RangesNameAtLeastOneEndInOrder) {
  struct Case {
    const char* text;
    const char* from;  // nullptr: refused
    const char* to;
  };
  // An empty end is open on that side, and a single version such as 1.5 fills both ends.
  const std::vector<Case> cases = {
      {"1.2..1.9", "1.2", "1.9"}, {"1.2..", "1.2", ""}, {"..1.9", "", "1.9"},
      {"1.5", "1.5", "1.5"},      {"..", nullptr, ""},  {"1.9..1.2", nullptr, ""},
      {"1 .2", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string from, to;
    // Refused rows must leave the loop here, because comparing a std::string with a null pointer
    // below is undefined.
    if (!c.from) {
      EXPECT_THROW(tools::ParseAppVersionRange(c.text, from, to), std::invalid_argument);
      continue;
    }
    tools::ParseAppVersionRange(c.text, from, to);
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
  }
}

TEST(ReleaseTableTest, ADeviceIsServedByItsChannelsTrackBeforeTheCatchAll) {
  ReleaseTable table;
  table.tracks.push_back({"*", "", "", "r1", "", 0, 0, 0});
  table.tracks.push_back({"pc", "1.0", "1.9", "r2", "", 0, 0, 0});
  table.tracks.push_back({"pc", "2.0", "", "r3", "", 0, 0, 0});
  struct Case {
    const char* channel;
    const char* appVersion;
    const char* release;
  };
  // 1.9.0 equals the upper end 1.9 and still gets r2; 1.9.1 lies past it and below 2.0, so it
  // falls to r1. The catch-all was pushed first, so list order alone does not decide.
  const std::vector<Case> cases = {
      {"pc", "1.5", "r2"}, {"pc", "1.9.0", "r2"}, {"pc", "1.9.1", "r1"},
      {"pc", "2.0", "r3"}, {"pc", "0.9", "r1"},   {"beta", "1.5", "r1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.appVersion);
    EXPECT_EQ(table.Choose(c.channel, c.appVersion, "device-1"), c.release);
  }
  table.tracks.erase(table.tracks.begin());
  EXPECT_EQ(table.Choose("beta", "1.5", "device-1"), "") << "no track: the version file";
}

TEST(ReleaseTableTest, ACandidatesDevicesAreThoseBelowItsShareAndStayAsItGrows) {
  ReleaseTable table;
  table.tracks.push_back({"*", "", "", "r1", "r2", 2000, 0, 0});
  std::vector<std::string> at20;
  for (int i = 0; i < 2000; ++i) {
    const std::string device = "device-" + std::to_string(i);
    const int64_t bucket = tools::Bucket(device, "r2");
    ASSERT_GE(bucket, 0);
    ASSERT_LT(bucket, tools::kShareScale);
    EXPECT_EQ(tools::Bucket(device, "r2"), bucket) << "the same every time";
    const std::string chosen = table.Choose("pc", "1.0", device);
    EXPECT_EQ(chosen, bucket < 2000 ? "r2" : "r1") << device;
    if (chosen == "r2") at20.push_back(device);
  }
  // A fifth of 2000 devices is about 400; the bounds leave 70 either way for uneven hashing.
  EXPECT_GT(at20.size(), 330u);
  EXPECT_LT(at20.size(), 470u);
  // A bucket does not depend on the share, so a device at 1500 is below both 2000 and 5000 and
  // keeps r2.
  table.tracks[0].shareBasisPoints = 5000;
  for (const std::string& device : at20) EXPECT_EQ(table.Choose("pc", "1.0", device), "r2");
  // Another candidate draws other devices: about a fifth of the first one's.
  int both = 0;
  for (const std::string& device : at20) both += tools::Bucket(device, "r3") < 2000;
  EXPECT_LT(both, static_cast<int>(at20.size()) / 2);
  table.tracks[0].shareBasisPoints = 0;
  for (const std::string& device : at20) EXPECT_EQ(table.Choose("pc", "1.0", device), "r1");
}

}  // namespace
}  // namespace hotlaunch
