// The request toolkit: query text, both signatures, digests, the network word and the
// configuration's address rules.
#include <gtest/gtest.h>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/b_php_manager.h"
#include "sdk/recording_sdk.h"

namespace hotlaunch::server {
namespace {

using platform::Md5Hex;

// Puts a configuration holding just these two keys straight into the static B_PhpManager::config,
// with no resource and no InitConfig. The url object starts out absent, so it needs a Url before
// the keys can be set. The static keeps its value after a test ends, so tests that depend on the
// keys set them anew.
void UseKeys(const char* phpKey, const char* reportKey) {
  URLConfig c;
  c.url = Url{};
  c.url->phpKey = phpKey;
  c.url->reportKey = reportKey;
  B_PhpManager::config = c;
}

TEST(SigningTest, GenParamJoinsInInsertionOrderWithoutEscaping) {
  ParamMap m;
  m.Set("a", int32_t{1});
  m.Set("b", std::string("x"));
  EXPECT_EQ(B_PhpApi::GenParam(PhpApiType::getVersion, m), "getVersion?a=1&b=x");
  // With no parameters the question mark still follows the call's name.
  EXPECT_EQ(B_PhpApi::GenParam(PhpApiType::log, ParamMap{}), "log?");
  ParamMap raw;
  raw.Set("name", std::string("a b&c"));
  raw.Set("n", int64_t{-5});
  raw.Set("a", int32_t{1});  // order stays as inserted, not sorted
  EXPECT_EQ(B_PhpApi::GenParam(PhpApiType::getMd5, raw), "getMd5?name=a b&c&n=-5&a=1");
}

TEST(SigningTest, GenSignSkipsEmptyAndZeroValuesAndSortsKeys) {
  UseKeys("K", "R");
  struct Case {
    std::vector<std::pair<std::string, ParamValue>> entries;
    std::string digested;
  };
  // The digested text is the kept pairs sorted by key, joined by ampersands, with the key put
  // straight after the last value. In the first case c (number 0) and d (empty text) drop out, b
  // and a change places, and K follows: a=1&b=2K. Text is skipped only when it is exactly "0", so
  // "00" and "-0" stay. When nothing is left, the key alone is digested.
  const Case cases[] = {
      {{{"b", std::string("2")}, {"a", std::string("1")}, {"c", int32_t{0}}, {"d", std::string()}},
       "a=1&b=2K"},
      {{{"time", int64_t{0}}, {"appVer", std::string("1.0")}}, "appVer=1.0K"},
      {{{"x", std::string("00")}, {"y", std::string("-0")}}, "x=00&y=-0K"},
      {{{"x", std::string("0")}, {"y", std::string()}, {"z", int32_t{0}}}, "K"},
      {{{"deviceName", std::string("Pixel 7")}, {"channelId", std::string("pc")}},
       "channelId=pc&deviceName=Pixel 7K"},
  };
  for (const Case& c : cases) {
    ParamMap m;
    for (const auto& [k, v] : c.entries) m.Set(k, v);
    EXPECT_EQ(B_PhpApi::GenSign(&m), Md5Hex(c.digested)) << c.digested;
  }
  // A null map gives empty text, not the digest of the bare key that a map with nothing to sign
  // gives.
  EXPECT_EQ(B_PhpApi::GenSign(nullptr), "");
}

TEST(SigningTest, GenReportSignDigestsKeyNamesOnly) {
  UseKeys("K", "R");
  ParamMap m;
  m.Set("sign", std::string("whatever"));
  m.Set("data", std::string("{}"));
  // The sign entry went in first, yet data leads the digested text, so the names are sorted here
  // as well. The reportKey R closes it, not the phpKey K.
  EXPECT_EQ(B_PhpApi::GenReportSign(&m), Md5Hex("data&signR"));
  ParamMap dataOnly;
  dataOnly.Set("data", std::string("0"));  // values take no part, none are skipped
  EXPECT_EQ(B_PhpApi::GenReportSign(&dataOnly), Md5Hex("dataR"));
  EXPECT_EQ(B_PhpApi::GenReportSign(nullptr), "");
}

TEST(SigningTest, AbsentKeyCountsAsEmpty) {
  B_PhpManager::config = URLConfig{};  // no url object at all
  ParamMap m;
  m.Set("a", std::string("1"));
  EXPECT_EQ(B_PhpApi::GenSign(&m), Md5Hex("a=1"));
}

TEST(SigningTest, ToMD5) {
  EXPECT_EQ(B_PhpApi::ToMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The explicit length 2 is needed: a string built from the bare literal would end at the leading
  // NUL and be empty.
  EXPECT_EQ(B_PhpApi::ToMD5(std::string("\0\x01", 2)).size(), 32u);
  EXPECT_EQ(B_PhpApi::ToMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(SigningTest, NetworkWordForEveryCode) {
  platform::testing::TestHost host;
  struct Net : sdk::test::RecordingSdk {
    int32_t code = 0;
    int32_t GetNetworkType() override { return code; }
  };
  // Watches the object that the manager receives from the factory. It is filled in when the
  // factory runs, which is why Instance() is called before the loop writes through it.
  Net* net = nullptr;
  sdk::B_SDKManager::SetImplementationFactory([&] {
    auto made = std::make_unique<Net>();
    net = made.get();
    return made;
  });
  sdk::B_SDKManager::Instance();
  // Indexed by code + 1, so that -1, one below the known range, lands on the first word. Code 2
  // reads words[3], "mobile", and code 8, one above the range, reads the closing "unknown".
  const char* words[] = {"unknown", "none", "wifi", "mobile", "1G",
                         "2G",      "3G",   "4G",   "5G",     "unknown"};
  for (int32_t code = -1; code <= 8; ++code) {
    net->code = code;
    EXPECT_EQ(B_PhpApi::GetWorkTypeToStr(), words[code + 1]) << code;
  }
  // The factory captures the local variable net by reference, so it is taken out before that
  // variable goes out of scope.
  sdk::B_SDKManager::SetImplementationFactory(nullptr);
}

TEST(SigningTest, TimeStampIsUnixTimeWhereTheOffsetDidNotChange) {
  // UTC has no daylight saving, so its offset is the same at every date. The call to tzset makes
  // the C library read the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The two clocks are read one after the other, so a second may tick over in between. The
  // tolerance of 2 seconds allows for that.
  EXPECT_NEAR(static_cast<double>(B_PhpApi::timeStamp()), static_cast<double>(now), 2.0);
}

// A host whose build claims the given environment type. The host member is built before the
// constructor's body runs, although it is declared below it, and the resource must be set before
// InitGameVersion reads it.
struct ConfigHost {
  explicit ConfigHost(int env) {
    host.resources().Set("GameVersion", "{\"GameEnvType\":" + std::to_string(env) + "}");
    buildinfo::B_UpdateData::Instance().InitGameVersion();
  }
  platform::testing::TestHost host;
};

TEST(ConfigTest, DefaultsOfAPartialConfiguration) {
  URLConfig c = ParseURLConfig(R"({"reportURL":"http://r/","url":{"phpKey":"k"}})");
  EXPECT_TRUE(c.hotfix);
  EXPECT_FALSE(c.cancel);
  // Defaults apply member by member: a url object that names only phpKey still gets the usual
  // paths. The keys and game_code have no default and stay unset.
  EXPECT_EQ(c.url->centerURL, "client");
  EXPECT_EQ(c.url->payUrl, "pay/qvPay/platform");
  EXPECT_EQ(c.url->phpKey, "k");
  EXPECT_FALSE(c.url->reportKey);
  EXPECT_FALSE(c.game_code);
}

// The configuration's ceiling on game code's memory reaches the code runtime.
TEST(ConfigTest, TheGameCodeMemoryCeilingReachesTheRuntime) {
  EXPECT_EQ(ParseURLConfig("{}").gameCodeMemoryMiB, 1024);
  EXPECT_THROW(ParseURLConfig(R"({"gameCodeMemoryMiB":-1})"), ConfigError);
  ConfigHost h(1);
  platform::CodeRuntime& runtime = h.host.engine().GetCodeRuntime();
  // The script asks for a 16 MiB string. The parentheses around pcall keep only its first result,
  // the success flag.
  const char* grab = "return (pcall(string.rep, 'x', 16 << 20))";
  EXPECT_EQ(runtime.Evaluate(grab).value, platform::CodeValue(true).value);  // 1 GiB by default
  h.host.resources().Set("config", R"({"gameCodeMemoryMiB":8})");
  // The runtime was fetched and used before this call, so the new ceiling has to take effect on a
  // runtime that already exists. At 8 MiB the same 16 MiB string no longer fits, and select(2,
  // ...) picks the error text that pcall returns after the flag.
  B_PhpManager::Instance().InitConfig();
  EXPECT_EQ(*runtime.Evaluate("return select(2, pcall(string.rep, 'x', 16 << 20))").String(),
            "not enough memory");
}

TEST(ConfigTest, ApiUrlFollowsTheEnvironment) {
  // Types 1, 2 and 3 read center3, center2 and center1, in that reversed order, and the other
  // values tried here fall back to center1. For type 1 the parts join as "r3/" + "api" + "/".
  for (auto [env, expected] : std::vector<std::pair<int, std::string>>{
           {1, "r3/api/"}, {2, "r2/api/"}, {3, "r1/api/"}, {0, "r1/api/"}, {7, "r1/api/"}}) {
    ConfigHost h(env);
    B_PhpManager::config.reset();
    auto& php = B_PhpManager::Instance();
    EXPECT_EQ(php.GetApiURL(), std::nullopt);
    h.host.resources().Set(
        "config", R"({"center1":"r1/","center2":"r2/","center3":"r3/","url":{"centerURL":"api"}})");
    php.InitConfig();
    EXPECT_EQ(php.GetApiURL(), expected) << env;
  }
}

TEST(ConfigTest, MissingOrBrokenConfigurationKeepsWhatWasThere) {
  ConfigHost h(1);
  auto& php = B_PhpManager::Instance();
  B_PhpManager::config.reset();
  php.InitConfig();  // no resource
  EXPECT_FALSE(B_PhpManager::config);
  const std::string secret = "s3cr3t-key-value";
  // Empty text, a syntax error just after the key, a list at the top, a member of the wrong kind,
  // and a million open brackets. Two of the texts carry the secret, so an error message quoting
  // its surroundings would leak it into the log.
  for (std::string broken :
       {std::string(""), "{\"url\":{\"phpKey\":\"" + secret + "\"x}", std::string("[1]"),
        std::string(R"({"hotfix":"yes"})"),
        R"({"url":{"phpKey":")" + secret + R"("},"x":)" + std::string(1u << 20, '[')}) {
    h.host.resources().Set("config", broken);
    php.InitConfig();
    EXPECT_FALSE(B_PhpManager::config) << broken;
  }
  // Five broken texts and the missing resource before them make six failures. Only the bracket
  // text reaches the depth limit, where parsing stops at 16 levels.
  EXPECT_EQ(h.host.log().Count("b_获取配置信息失败!"), 6u);
  EXPECT_EQ(h.host.log().Count("config: JSON nested deeper than 16 levels"), 1u);
  for (const auto& line : h.host.log().lines())
    EXPECT_EQ(line.text.find(secret), std::string::npos);

  h.host.resources().Set("config", R"({"url":{}})");  // no root: it joins as empty
  php.InitConfig();
  EXPECT_TRUE(h.host.log().Has("b_获取配置信息成功!"));
  EXPECT_EQ(php.GetApiURL(), "client/");
  // A null centerURL counts as empty text and does not bring back the default "client", so only
  // the joining slash is left.
  h.host.resources().Set("config", R"({"url":{"centerURL":null}})");
  php.InitConfig();
  EXPECT_EQ(php.GetApiURL(), "/");
  h.host.resources().Set("config", R"({"center3":"r/"})");  // no url object: empty path
  php.InitConfig();
  EXPECT_EQ(php.GetApiURL(), "r//");
}

TEST(ConfigTest, AgentArtworkNames) {
  ConfigHost h(1);
  auto& php = B_PhpManager::Instance();
  platform::JsonValue extend = platform::ParseJson(R"({"logo":"x.png"})");
  php.InitAgentResList(&extend);
  auto& names = B_PhpManager::GetAgentResNameList();
  EXPECT_EQ(names.at("logo"), "agent/x.png");
  EXPECT_EQ(names.at("loadingBg"), "agent/loading_bg_base.jpg");
  EXPECT_EQ(names.at("loginBg"), "agent/login_bg_base.jpg");
  platform::JsonValue number = platform::ParseJson(R"({"logo":5})");
  // A JSON number is taken as its text, so 5 becomes "agent/5".
  php.InitAgentResList(&number);
  EXPECT_EQ(names.at("logo"), "agent/5");
  // Without an extend object the name from the call before does not linger: logo returns to its
  // base file.
  php.InitAgentResList(nullptr);
  EXPECT_EQ(names.at("logo"), "agent/logo_base.png");
  EXPECT_TRUE(h.host.log().Has("b_InitAgentResList"));
}

}  // namespace
}  // namespace hotlaunch::server
