// The configuration's transport members reach the HTTP client; a host's own choice stays.
#include <gtest/gtest.h>

#include "hotlaunch/platform/http.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/server/b_php_manager.h"
#include "hotlaunch/server/url_config.h"

namespace hotlaunch::server {
namespace {

TEST(TransportConfigTest, MembersReachTheClientAndWrongKindsAreErrors) {
  struct Case {
    const char* json;
    const char* caFile;  // expected on the client, relative to the package when not absolute
    bool priorKnowledge;
    std::optional<int32_t> inFlight;
  } const cases[] = {
      {R"({})", "", false, std::nullopt},
      {R"({"caFile":"/etc/studio/ca.pem"})", "/etc/studio/ca.pem", false, std::nullopt},
      {R"({"caFile":"certs/ca.pem"})", "PACKAGE/certs/ca.pem", false, std::nullopt},
      {R"({"caFile":"","http2PriorKnowledge":true})", "", true, std::nullopt},
      {R"({"caFile":null,"downloadsInFlight":16})", "", false, 16},
      {R"({"downloadsInFlight":64})", "", false, 64},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.json);
    platform::testing::TestHost host;
    host.resources().Set("config", k.json);
    // The static outlives each host, so it is emptied first. The assertion after InitConfig then
    // proves that this case's own text was loaded.
    B_PhpManager::config.reset();
    B_PhpManager::Instance().InitConfig();
    ASSERT_TRUE(B_PhpManager::config);
    const platform::HttpClient::Settings& s = host.engine().GetHttp().GetSettings();
    std::string expected = k.caFile;
    // PACKAGE stands for the streaming assets folder, known only once the host exists. Cutting 7
    // characters leaves the slash in place: "PACKAGE/certs/ca.pem" becomes that folder followed by
    // "/certs/ca.pem".
    if (expected.rfind("PACKAGE/", 0) == 0)
      expected = host.engine().Application().streamingAssetsPath + expected.substr(7);
    EXPECT_EQ(s.caFile, expected);
    EXPECT_EQ(s.http2PriorKnowledge, k.priorKnowledge);
    EXPECT_EQ(B_PhpManager::config->downloadsInFlight, k.inFlight);
  }
  // The parser is called directly because it throws. For downloadsInFlight, 0 and 65 lie just
  // outside the accepted range, whose upper end 64 passes in the table above, and 2.5 is not a
  // whole number.
  for (const char* bad :
       {R"({"caFile":7})", R"({"http2PriorKnowledge":"yes"})", R"({"downloadsInFlight":0})",
        R"({"downloadsInFlight":65})", R"({"downloadsInFlight":2.5})"}) {
    EXPECT_THROW(ParseURLConfig(bad), ConfigError) << bad;
  }
}

TEST(TransportConfigTest, TheHostsOwnCertificatesWin) {
  platform::testing::TestHost host;
  platform::HttpClient& http = host.engine().GetHttp();
  // The settings are read, changed and written back so that the other members keep their values.
  // This must happen before InitConfig, which leaves a caFile that is already set alone.
  platform::HttpClient::Settings settings = http.GetSettings();
  settings.caFile = "/from/the/host.pem";
  http.SetSettings(settings);
  host.resources().Set("config", R"({"caFile":"/from/the/config.pem"})");
  B_PhpManager::Instance().InitConfig();
  EXPECT_EQ(http.GetSettings().caFile, "/from/the/host.pem");
}

}  // namespace
}  // namespace hotlaunch::server
