/*
 * Checks how the GameVersion JSON becomes a B_GameVersion record and how B_UpdateData presents it.
 * Tests of parsing call ParseGameVersion directly; tests of the shared data put the text into the
 * host's resources and then call InitGameVersion. They cover defaults, number limits, both enum
 * spellings and rejected shapes.
 */
#include "hotlaunch/buildinfo/b_game_version.h"

#include <gtest/gtest.h>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/ports/testing/test_host.h"

namespace hotlaunch::buildinfo {
namespace {

TEST(BGameVersionTest, EmptyObjectGivesTheDefaultsAndTheirLogLine) {
  platform::testing::TestHost host;
  host.resources().Set("GameVersion", "{}");
  B_UpdateData& data = B_UpdateData::Instance();
  EXPECT_FALSE(data.HasRecord());
  // Reading a value before InitGameVersion is an error and does not yield a default.
  EXPECT_THROW(data.GetVersionCode(), std::logic_error);
  data.InitGameVersion();
  const B_GameVersion& v = data.Record();
  EXPECT_EQ(v.VersionCode, "0.0.0");
  EXPECT_EQ(v.GameResVersion, "99999999");
  EXPECT_EQ(v.AgentName, "test");
  EXPECT_EQ(v.Platform, "Unknow");
  EXPECT_EQ(v.ProductID, "");
  EXPECT_EQ(v.BuildTimeStamp, 0);
  EXPECT_EQ(v.BuildRevision, 0u);
  EXPECT_TRUE(data.IsDevelopment());
  EXPECT_TRUE(data.IsIntranet());
  EXPECT_FALSE(data.IsFormalSdk());
  // Loading logs the raw text first, then a summary of build type, environment, formal SDK flag
  // and agent name.
  ASSERT_EQ(host.log().lines().size(), 2u);
  EXPECT_EQ(host.log().lines()[0].text, "GameVersion : {}");
  EXPECT_EQ(host.log().lines()[1].text, "Development - Intranet - False - test");
}

TEST(BGameVersionTest, EveryMemberIsRead) {
  B_GameVersion v = ParseGameVersion(R"({
    "ProductID":"p","Platform":"Android","VersionCode":"2.3.4","BuildTimeStamp":-9007199254740993,
    "BuildRevision":4294967295,"GameBuildType":2,"GameEnvType":3,"FormalSdk":true,
    "AgentName":"agent","GameResVersion":"77"})");
  EXPECT_EQ(v.ProductID, "p");
  EXPECT_EQ(v.Platform, "Android");
  EXPECT_EQ(v.VersionCode, "2.3.4");
  // This is -(2^53 + 1), which a double cannot hold exactly, so the check fails if the number
  // passes through floating point.
  EXPECT_EQ(v.BuildTimeStamp, -9007199254740993);
  // The largest unsigned 32-bit value; one more is rejected in WrongShapesAreErrors.
  EXPECT_EQ(v.BuildRevision, 4294967295u);
  EXPECT_EQ(v.GameBuildType, EGameBuildType::Release);
  EXPECT_EQ(v.GameEnvType, EGameEnvType::Production);
  EXPECT_TRUE(v.FormalSdk);
  EXPECT_EQ(v.AgentName, "agent");
  EXPECT_EQ(v.GameResVersion, "77");
}

// An enum may be given as its number or its name, and the last case shows that the letter case of
// a name does not matter.
TEST(BGameVersionTest, EnumsByNumberOrName) {
  struct Case {
    const char* json;
    EGameBuildType build;
    EGameEnvType env;
  };
  const Case cases[] = {
      {R"({"GameBuildType":2,"GameEnvType":2})", EGameBuildType::Release, EGameEnvType::Extranet},
      {R"({"GameBuildType":"Release","GameEnvType":"Production"})", EGameBuildType::Release,
       EGameEnvType::Production},
      {R"({"GameBuildType":"development","GameEnvType":"intranet"})", EGameBuildType::Development,
       EGameEnvType::Intranet},
  };
  for (const Case& c : cases) {
    B_GameVersion v = ParseGameVersion(c.json);
    EXPECT_EQ(v.GameBuildType, c.build) << c.json;
    EXPECT_EQ(v.GameEnvType, c.env) << c.json;
  }
}

TEST(BGameVersionTest, OutOfRangeBuildTypeIsNeitherDevelopmentNorRelease) {
  platform::testing::TestHost host;
  // 7 matches no named build type, yet it loads without an error, while 3 is Production.
  host.resources().Set("GameVersion", R"({"GameBuildType":7,"GameEnvType":3})");
  B_UpdateData& data = B_UpdateData::Instance();
  data.InitGameVersion();
  EXPECT_FALSE(data.IsDevelopment());
  EXPECT_FALSE(data.IsRelease());
  EXPECT_TRUE(data.IsProduction());
  EXPECT_FALSE(data.IsIntranet());
  EXPECT_FALSE(data.IsExtranet());
  // A build type without a name is logged as its number.
  EXPECT_EQ(host.log().lines().back().text, "7 - Production - False - test");
}

TEST(BGameVersionTest, OtherMembersAreIgnoredAndOrderDoesNotMatter) {
  // The unknown member holds an array with an object inside, so the parser has to pass over nested
  // values too.
  B_GameVersion a = ParseGameVersion(R"({"AgentName":"x","Extra":[1,{"y":2}],"VersionCode":"3"})");
  B_GameVersion b = ParseGameVersion(R"({"VersionCode":"3","AgentName":"x"})");
  EXPECT_EQ(a.AgentName, b.AgentName);
  EXPECT_EQ(a.VersionCode, b.VersionCode);
  // Absent from both texts, so both records must carry the same default.
  EXPECT_EQ(a.GameResVersion, b.GameResVersion);
}

TEST(BGameVersionTest, WrongShapesAreErrors) {
  // The cases are a top-level text, a number for a text, one past the unsigned 32-bit limit, a
  // fraction for an integer, one past the signed 32-bit limit, a boolean for an enum, and null for
  // a text. Null is thus not the same as leaving the member out, which gives the default.
  for (const char* json : {R"("text")", R"({"VersionCode":3})", R"({"BuildRevision":4294967296})",
                           R"({"BuildTimeStamp":1.5})", R"({"GameBuildType":2147483648})",
                           R"({"GameBuildType":true})", R"({"AgentName":null})"})
    EXPECT_THROW(ParseGameVersion(json), GameVersionError) << json;
}

}  // namespace
}  // namespace hotlaunch::buildinfo
