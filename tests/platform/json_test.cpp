#include "hotlaunch/platform/json.h"

#include <gtest/gtest.h>

namespace hotlaunch::platform {
namespace {

TEST(JsonTest, ReadsAndWritesMembersInTheirOrder) {
  JsonValue v = ParseJson(R"({"z":1,"a":"\u4e2d","m":[true,null,2.5],"big":18446744073709551615})");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.AsObject()[0].first, "z");
  int64_t z = 0;
  EXPECT_TRUE(v.Find("z")->GetInt64(z));
  EXPECT_EQ(z, 1);
  EXPECT_EQ(v.Find("a")->AsString(), "\xE4\xB8\xAD");
  int64_t big = 0;
  EXPECT_FALSE(v.Find("big")->GetInt64(big));  // beyond int64_t
  EXPECT_EQ(WriteJson(v),
            "{\"z\":1,\"a\":\"\xE4\xB8\xAD\",\"m\":[true,null,2.5],\"big\":18446744073709551615}");
}

TEST(JsonTest, BadTextIsAJsonError) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul"})
    EXPECT_THROW(ParseJson(text), JsonError) << text;
  EXPECT_THROW(ParseJson(std::string(10000, '[') + std::string(10000, ']')), JsonError);
}

}  // namespace
}  // namespace hotlaunch::platform
