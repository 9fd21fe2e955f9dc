#include "hotlaunch/platform/json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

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

// Values as RFC 8259 has them, read into the launcher's kinds: integers that fit stay
// integers, larger ones and the rest are doubles, tiny ones are zero.
TEST(JsonTest, NumbersTextsAndLiteralsReadAsTheyAre) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"0.1", "0.1"},
      {"1E2", "100.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.000e99999", "0.0"},
      {R"("\u00e9\ud83d\ude00\n\t\\\/\"")", "\"é😀\\n\\t\\\\/\\\"\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", "\"é😀\x7F\""},
      {"\xEF\xBB\xBF [true, false, null] ", "[true,false,null]"},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteJson(ParseJson(c.text)), c.written) << c.text;
  EXPECT_EQ(ParseJson("1e308").AsDouble(), 1e308);
}

// An error says where, and quotes at most a few bytes of the text, however long the token
// or the blank run before it.
TEST(JsonTest, ErrorsNameThePlaceAndQuoteLittle) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{\n  \"FormalSdk\": tru }", "line 2, column 19: syntax error while parsing value"},
      {"{", "line 1, column 1: syntax error while parsing object key - unexpected end of input"},
      {"[1 2]", "line 1, column 4: syntax error while parsing array - unexpected '2'"},
      {"{\"a\" 1}", "syntax error while parsing object separator"},
      {"01", "leading zeros"},
      {"1.", "expected digit after '.'"},
      {"1e999", "number overflow parsing '1e999'"},
      {"\"\x01\"", "control character byte 0x01 must be escaped"},
      {"\"\xC0\xAF\"", "ill-formed UTF-8"},
      {"\"\xED\xA0\x80\"", "ill-formed UTF-8"},      // a surrogate written as UTF-8
      {"\"\xF4\x90\x80\x80\"", "ill-formed UTF-8"},  // past U+10FFFF
      {"\"\\ud800\"", "surrogate"},
      {"\"\\udc00\"", "surrogate"},
      {"\"\\x\"", "forbidden character after backslash"},
      {"\"abc", "missing closing quote"},
      {"[1,]", "syntax error while parsing value"},
      {"{\"a\":1} x", "expected end of input"},
      {"\xEF\xBB", "syntax error while parsing value"},
      {"{\"a\":" + std::string(4u << 20, '\t') + "x", "line 1, column 4194310"},
      {"\"" + std::string(4u << 20, 'a'), "missing closing quote"},
      {"[" + std::string(1u << 20, '9') + "e999]", "number overflow parsing '9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      ParseJson(c.text);
      ADD_FAILURE() << "read";
    } catch (const JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 200u);
    }
  }
}

TEST(JsonTest, BadTextIsAJsonError) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul"})
    EXPECT_THROW(ParseJson(text), JsonError) << text;
  EXPECT_THROW(ParseJson(std::string(10000, '[') + std::string(10000, ']')), JsonError);
}

// The limits hold at their exact values and stop a text past them while it is read: a
// document of 64 MiB is refused as soon as it goes past, long before its end.
TEST(JsonTest, LimitsStopTheReadingWhereTheyAreCrossed) {
  const JsonLimits limits{.maxDepth = 4, .maxValues = 10};
  struct Case {
    std::string text;
    const char* error;  // empty: read whole
  };
  const Case cases[] = {
      {"[[[[]]]]", ""},
      {"[[[[[]]]]]", "JSON nested deeper than 4 levels"},
      {R"({"a":{"b":{"c":{}}}})", ""},
      {R"({"a":{"b":{"c":{"d":{}}}}})", "JSON nested deeper than 4 levels"},
      {"[1,2,3,4,5,6,7,8,9]", ""},
      {"[1,2,3,4,5,6,7,8,9,10]", "JSON holding more than 10 values"},
      {R"({"a":[],"b":{},"c":null,"d":"","e":1,"f":true,"g":1.5,"h":2,"i":3})", ""},
      {std::string(64u << 20, '['), "JSON nested deeper than 4 levels"},
      {"[" + std::string(64u << 20, ' '), "syntax error"},  // not a limit: the text's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    if (std::string(c.error).empty()) {
      EXPECT_NO_THROW(ParseJson(c.text, limits));
    } else {
      try {
        ParseJson(c.text, limits);
        ADD_FAILURE() << "read whole";
      } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_EQ(dynamic_cast<const JsonLimitError*>(&e) != nullptr,
                  std::string(c.error) != "syntax error");
      }
    }
  }
  std::string flat = "[0";
  while (flat.size() < (64u << 20)) flat += ",0";
  EXPECT_THROW(ParseJson(flat + "]", limits), JsonLimitError);
  EXPECT_THROW(ParseJson(flat + "]"), JsonLimitError);  // the default: a million values
}

// A streamed table's members go to the taker in order and not into the tree; only the
// root's first member of that name is streamed, and an error of the taker ends the reading.
TEST(JsonTest, AStreamedTableIsHandedOverMemberByMember) {
  std::vector<std::string> taken;
  const JsonMemberStream files{"files", [&](std::string& key, JsonValue& value) {
                                 if (value.IsString() && value.AsString() == "bad")
                                   throw std::runtime_error("bad entry " + key);
                                 taken.push_back(key + "=" + WriteJson(value));
                               }};
  JsonValue v = ParseJson(
      R"({"files":{"a":{"n":1},"b":[2]},"x":{"files":{"c":3}},"files":{"d":4},"after":5})", {},
      &files);
  EXPECT_EQ(taken, (std::vector<std::string>{R"(a={"n":1})", "b=[2]"}));
  ASSERT_EQ(v.AsObject().size(), 4u);
  EXPECT_EQ(WriteJson(v.AsObject()[0].second), "{}");
  EXPECT_EQ(WriteJson(v.AsObject()[1].second), R"({"files":{"c":3}})");
  EXPECT_EQ(v.AsObject()[2].first, "files");
  EXPECT_EQ(WriteJson(v.AsObject()[2].second), R"({"d":4})");

  taken.clear();
  EXPECT_EQ(WriteJson(ParseJson(R"({"files":[1,2]})", {}, &files)), R"({"files":[1,2]})");
  EXPECT_TRUE(taken.empty());
  EXPECT_THROW(ParseJson(R"({"files":{"a":1,"b":"bad","c":2}})", {}, &files), std::runtime_error);
  EXPECT_EQ(taken, (std::vector<std::string>{"a=1"}));
}

}  // namespace
}  // namespace hotlaunch::platform
