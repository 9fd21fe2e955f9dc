/*
 * Runs the version query against a loopback server and checks what each reply, or the lack of one,
 * leaves behind in B_PhpApi's static fields and in the log. A typical test builds a ServerHost,
 * registers a reply, calls StartWithConfig to start the server and load a configuration pointing
 * at it, and then drives the coroutine to its end with Query. Query's result tells whether the
 * default callback ran, which separates an unusable reply from a query that got none. The static
 * fields outlive a host, so ResetStatics gives them known values first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/http.h"
#include "server/server_fixture.h"
#include "support/process.h"

namespace hotlaunch::server {
namespace {

using platform::LogLevel;
using test::ServerHost;

// Sets mCDNRandom to 1 because the tests that follow a reset expect either -1, for no pick, or 0,
// for the first label. Seeing one of those proves that the query wrote the field.
void ResetStatics() {
  B_PhpApi::md5 = "";
  B_PhpApi::resUrl = "";
  B_PhpApi::fallbackResUrl = "";
  B_PhpApi::mGetVersionJsonStr = "";
  B_PhpApi::mCDNRandom = 1;
  B_PhpApi::inAuditing = false;
}

// Takes the members of the data object as raw JSON without the braces around them, and wraps them
// in a reply with the success code 1000.
std::string Success(const std::string& dataMembers) {
  return R"({"code":1000,"data":{)" + dataMembers + "}}";
}

TEST(VersionQueryTest, SuccessReplySetsTheStatics) {
  ServerHost h;
  ResetStatics();
  // The address travels percent-encoded, so a%2Fb must come out as a/b. The md5From value is not
  // cdn_domain, so the cdnDomain list is left unused and mCDNRandom ends at -1.
  h.ReplyWith(Success(
      R"("resUrl":"a%2Fb","md5":"m","md5From":"x","cdnDomain":["1"],"verifyApp":"0","extend":{})"));
  h.StartWithConfig();
  EXPECT_FALSE(h.Query());
  EXPECT_EQ(B_PhpApi::resUrl, "a/b");
  EXPECT_EQ(B_PhpApi::fallbackResUrl, "a/b");
  EXPECT_EQ(B_PhpApi::md5, "m");
  EXPECT_EQ(B_PhpApi::mCDNRandom, -1);
  EXPECT_FALSE(B_PhpApi::inAuditing);
  EXPECT_EQ(B_PhpManager::GetAgentResNameList().at("loginBg"), "agent/login_bg_base.jpg");
  EXPECT_TRUE(
      h.host.log().Has(LogLevel::Info, "b_getVersion返回：\n" + B_PhpApi::mGetVersionJsonStr));
}

TEST(VersionQueryTest, RequestCarriesTheParametersInOrderAndASignatureThatChecks) {
  ServerHost h;
  h.ReplyWith(Success(R"("resUrl":"r")"));
  h.StartWithConfig();
  h.Query();
  auto requests = h.server.Requests();
  // Only requests for the version path are counted, so others that reach the same server do not
  // upset the check for exactly one.
  std::erase_if(requests, [](const auto& r) { return r.path != "/client/getVersion"; });
  ASSERT_EQ(requests.size(), 1u);
  const std::string& target = requests[0].target;
  ASSERT_EQ(target.rfind("/client/getVersion?", 0), 0u) << target;
  std::string query = target.substr(target.find('?') + 1);
  ParamMap received;
  std::vector<std::string> keys;
  // Splits the query by hand so that the order of the names can be compared too. For
  // "appVer=2.0.1&assetFormat=0" the first ampersand is at 12, so the first pair is the 12
  // characters before it and the next search starts at 13. The loop leaves at the pair with no
  // ampersand after it.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    std::string pair =
        query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = pair.find('=');
    keys.push_back(pair.substr(0, eq));
    // Values are decoded before they are kept, because the signature covers the plain text and not
    // its percent-encoded form.
    received.Set(pair.substr(0, eq), platform::PercentDecode(pair.substr(eq + 1)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::vector<std::string> expected{"appVer",
                                          "assetFormat",
                                          "channelId",
                                          "codeVer",
                                          "language",
                                          "osCode",
                                          "platform",
                                          "serverVer",
                                          "time",
                                          "deviceMac",
                                          "deviceName",
                                          "deviceOsType",
                                          "deviceNetType",
                                          "deviceOsVersion",
                                          "deviceId",
                                          "deviceImeiOrIdfa",
                                          "deviceScreenHeight",
                                          "deviceScreenWidth",
                                          "deviceCpuAmount",
                                          "deviceCpuModel",
                                          "deviceRamSize",
                                          "deviceRomSize",
                                          "sign"};
  EXPECT_EQ(keys, expected);
  // A zero is still sent, even though the signature leaves it out.
  EXPECT_NE(query.find("&assetFormat=0&"), std::string::npos);
  EXPECT_EQ(std::get<std::string>(*received.Find("appVer")), "2.0.1");
  EXPECT_EQ(std::get<std::string>(*received.Find("platform")), "agentX");
  EXPECT_EQ(std::get<std::string>(*received.Find("channelId")), "chan");
  EXPECT_EQ(std::get<std::string>(*received.Find("deviceId")), "imei-1");
  EXPECT_EQ(std::get<std::string>(*received.Find("deviceImeiOrIdfa")), "imei-1");
  EXPECT_EQ(std::get<std::string>(*received.Find("deviceNetType")), "4G");
  std::string sign = std::get<std::string>(*received.Find("sign"));
  // Does what a server would: takes everything but the sign itself and signs it again with the
  // shared key. The received values are all text while some were sent from numbers, but the text
  // "0" is skipped just as the number 0 is, so both sides digest the same pairs.
  ParamMap signedPart;
  for (const auto& [k, v] : received)
    if (k != "sign") signedPart.Set(k, v);
  EXPECT_EQ(sign, SignParams(signedPart, test::kPhpKey));
  EXPECT_EQ(target.find(test::kPhpKey), std::string::npos);
}

TEST(VersionQueryTest, HostPickRewritesOnlyTheFallbackAddress) {
  ServerHost h;
  ResetStatics();
  // The only label, "1", goes in after every "cdn" of the address, so cdn-x/cdn-y turns into
  // cdn1-x/cdn1-y. With one label the picked index can only be 0, and resUrl keeps the address as
  // it came.
  h.ReplyWith(Success(R"("resUrl":"cdn-x/cdn-y","md5From":"cdn_domain","cdnDomain":["1"])"));
  h.StartWithConfig();
  h.Query();
  EXPECT_EQ(B_PhpApi::resUrl, "cdn-x/cdn-y");
  EXPECT_EQ(B_PhpApi::fallbackResUrl, "cdn1-x/cdn1-y");
  EXPECT_EQ(B_PhpApi::mCDNRandom, 0);
}

TEST(VersionQueryTest, HostPickWithAFixedSeedIsRepeatable) {
  ServerHost h;
  // The labels mix numbers and text on purpose: 3 and "5" are both used as their text.
  h.ReplyWith(
      Success(R"("resUrl":"p/cdn-res/q","md5From":"cdn_domain","cdnDomain":[3,"5","7",9,11])"));
  h.StartWithConfig();
  B_PhpApi::SetHostPickSeed(42);
  h.Query();
  // The expected index is drawn here with the same generator, seed and range rather than written
  // as a number, since the standard lets each library's uniform_int_distribution give different
  // results.
  std::mt19937 g(42);
  size_t expected = std::uniform_int_distribution<size_t>(0, 4)(g);
  const char* labels[] = {"3", "5", "7", "9", "11"};
  EXPECT_EQ(B_PhpApi::mCDNRandom, static_cast<int32_t>(expected));
  EXPECT_EQ(B_PhpApi::fallbackResUrl, std::string("p/cdn") + labels[expected] + "-res/q");
  // Takes the fixed seed away again, so that later queries in this process do not depend on it.
  B_PhpApi::SetHostPickSeed(std::nullopt);
}

TEST(VersionQueryTest, ReplyVariants) {
  struct Case {
    const char* name;
    std::string reply;
    bool plain;
    bool defaulted;      // DefaultUrlSetCall ran
    const char* resUrl;  // after the reply
    std::optional<std::string> md5;
    bool auditing;
  };
  // The two fields move together. Where the default callback runs, both keep "old", even in the
  // case where only resUrl has the wrong kind and md5 would have been usable. Where the reply is
  // accepted, an md5 that is missing or not text empties the field instead of leaving the old
  // value. Auditing turns on for verifyApp 1, as number or text, and for no other value here.
  const Case cases[] = {
      {"code as text", R"({"code":"1000","data":{"resUrl":"t","md5":"d"}})", false, false, "t", "d",
       false},
      {"other code", R"({"code":1001,"data":{"resUrl":"no","md5":"no"}})", false, true, "old",
       "old", false},
      {"no code", R"({"data":{"resUrl":"no"}})", false, true, "old", "old", false},
      {"verifyApp 1", Success(R"("resUrl":"v","verifyApp":1)"), false, false, "v", std::nullopt,
       true},
      {"verifyApp text 1", Success(R"("resUrl":"v","verifyApp":"1")"), false, false, "v",
       std::nullopt, true},
      {"verifyApp 2", Success(R"("resUrl":"v","verifyApp":2,"md5":"z")"), false, false, "v", "z",
       false},
      {"verifyApp not a number", Success(R"("resUrl":"v","verifyApp":"yes")"), false, false, "v",
       std::nullopt, false},
      {"md5 not text", Success(R"("resUrl":"v","md5":5)"), false, false, "v", std::nullopt, false},
      {"plain JSON body", Success(R"("resUrl":"plain")"), true, true, "old", "old", false},
      {"not JSON", "{{{", false, true, "old", "old", false},
      {"not an object", "[1000]", false, true, "old", "old", false},
      {"success without data", R"({"code":1000})", false, true, "old", "old", false},
      {"data not an object", R"({"code":1000,"data":"x"})", false, true, "old", "old", false},
      {"resUrl not text", Success(R"("resUrl":7,"md5":"no")"), false, true, "old", "old", false},
      {"cdn_domain without a list",
       Success(R"("resUrl":"cdn-a","md5From":"cdn_domain","cdnDomain":"x")"), false, false, "cdn-a",
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    ServerHost h;
    ResetStatics();
    // Different from what ResetStatics leaves, so a field the query did not touch can be told from
    // one it cleared.
    B_PhpApi::resUrl = "old";
    B_PhpApi::md5 = "old";
    h.ReplyWith(c.reply, c.plain);
    h.StartWithConfig();
    EXPECT_EQ(h.Query(), c.defaulted) << c.name;
    EXPECT_EQ(B_PhpApi::resUrl, c.resUrl) << c.name;
    EXPECT_EQ(B_PhpApi::md5, c.md5) << c.name;
    EXPECT_EQ(B_PhpApi::inAuditing, c.auditing) << c.name;
    // The md5From value asks for a pick, but cdnDomain is text and not a list. The field still
    // moves from the 1 of ResetStatics to -1.
    if (std::string(c.name) == "cdn_domain without a list") {
      EXPECT_EQ(B_PhpApi::mCDNRandom, -1);
    }
    // A body that was never deflated fails to inflate, so no reply text is stored and one log line
    // tells why.
    if (c.plain) {
      EXPECT_EQ(B_PhpApi::mGetVersionJsonStr, "") << c.name;
      EXPECT_EQ(h.host.log().Containing("version reply: ").size(), 1u) << c.name;
    }
  }
}

TEST(VersionQueryTest, LargeReplyInflatesWhole) {
  ServerHost h;
  ResetStatics();
  // A run of one letter deflates to a very small body, so the text that comes out is many times
  // larger than what arrived.
  std::string padding(300'000, 'p');
  h.ReplyWith(Success(R"("resUrl":"big","extend":{"logo":")" + padding + R"("})"));
  h.StartWithConfig();
  h.Query();
  EXPECT_EQ(B_PhpApi::resUrl, "big");
  EXPECT_GT(B_PhpApi::mGetVersionJsonStr.size(), 300'000u);
  EXPECT_EQ(B_PhpManager::GetAgentResNameList().at("logo"), "agent/" + padding);
}

// A reply is a few KB: inflating stops at 1 MiB, long before a bomb's end.
TEST(VersionQueryTest, InflatingPastTheCapStops) {
  platform::testing::TestHost host;
  // Exactly the cap, 1048576 bytes, must still pass. The same text with one space added is refused
  // further down, which fixes the limit to the byte.
  const std::string full(B_PhpManager::kMaxInflatedReply, '\0');
  EXPECT_EQ(B_PhpManager::Decompress(platform::DeflateZlib(full)), full);
  // Zeros deflate at about a thousand to one, so 64 MiB travel as well under 200,000 bytes. The
  // size of the compressed body alone would give no hint of what it holds.
  std::string bomb = platform::DeflateZlib(std::string(64u << 20, '\0'));
  EXPECT_LT(bomb.size(), 200'000u);
  EXPECT_EQ(B_PhpManager::Decompress(bomb), "");
  EXPECT_EQ(B_PhpManager::Decompress(platform::DeflateZlib(full + ' ')), "");
  // One line for the 64 MiB text and one for the text a single byte over the cap.
  EXPECT_EQ(host.log().Containing("inflated data larger than 1048576 bytes").size(), 2u);
  EXPECT_EQ(B_PhpManager::Decompress(platform::DeflateZlib("fine")), "fine");
  // Five bytes are too few for a complete zlib stream. A stream that is cut short gives empty
  // text, never the part inflated so far.
  EXPECT_EQ(B_PhpManager::Decompress(platform::DeflateZlib("cut").substr(0, 5)), "");
}

TEST(VersionQueryTest, NotFoundCallsTheDefaultAndLogsTheError) {
  ServerHost h;
  ResetStatics();
  h.StartWithConfig();  // no route: every path answers 404
  // A 404 is an answer from the server, so the default callback runs, unlike after a refused
  // connection.
  EXPECT_TRUE(h.Query());
  EXPECT_TRUE(h.host.log().Has(LogLevel::Error, "404 error：HTTP/1.1 404 Not Found"));
  EXPECT_EQ(B_PhpApi::resUrl, "");
}

TEST(VersionQueryTest, NoConfigurationOrNoConnectionCallsNothing) {
  ServerHost h;
  EXPECT_FALSE(h.Query());  // no configuration: ends at once
  EXPECT_EQ(h.server.RequestCount(), 0u);
  EXPECT_TRUE(h.host.log().Containing("b_请求地址").empty());

  h.StartWithConfig();
  // The server has to start first, because the configuration is built from the address it gets.
  h.server.Stop();  // the address now refuses connections
  EXPECT_FALSE(h.Query());
  // The address is logged before the transfer is tried, so this line is there although the
  // connection fails. No line for a reply follows it.
  EXPECT_EQ(h.host.log().Containing("b_请求地址：" + h.server.Base() + "client/getVersion?").size(),
            1u);
  EXPECT_TRUE(h.host.log().Containing("b_getVersion返回").empty());
}

// Every transport failure of the query leaves one warning with the transport's own text;
// a 404 keeps its own line. Neither ever shows a key.
TEST(VersionQueryTest, TransportFailuresAreLoggedWithTheTransportsText) {
  platform::testing::TempDir certs;
  const std::string cert = (certs.path() / "cert.pem").string();
  const std::string key = (certs.path() / "key.pem").string();
  // Makes a throwaway certificate signed by its own key, which no certificate authority vouches
  // for. This needs the openssl command on the machine; its error output is merged in so that a
  // failed run explains itself in the assertion.
  auto made = testsupport::RunCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
      testsupport::ShellQuote(key) + " -out " + testsupport::ShellQuote(cert) + " 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.out;

  struct Case {
    const char* name;
    std::string fragment;  // of the warning after "version query failed: "
  };
  // Each fragment is a piece of the transport's own message. The empty one marks the 404, which
  // must leave an error line and no warning.
  const Case cases[] = {
      {"refused", "127.0.0.1 port"},
      {"self-signed certificate", "SSL certificate problem"},
      {"stall", "timed out"},
      {"error page", "HTTP/1.1 500 Internal Server Error"},
      {"404", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHost h;
    ResetStatics();
    const std::string name = c.name;
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    std::thread tlsThread;
    if (name == "stall")
      h.server.server().Get("/client/getVersion", [&h](const auto&, auto& res) {
        // Holds the reply for up to 20 seconds, far beyond the one-second deadline set below, so
        // the client gives up first.
        h.server.StallFor(std::chrono::seconds(20));
        res.set_content("late", "text/plain");
      });
    if (name == "error page")
      h.server.server().Get("/client/getVersion", [](const auto&, auto& res) {
        res.status = 500;
        res.set_content("broken", "text/plain");
      });
    h.StartWithConfig();
    if (name == "refused") h.server.Stop();
    if (name == "self-signed certificate") {
      tls.Get("/client/getVersion",
              [](const auto&, auto& res) { res.set_content("x", "text/plain"); });
      // Binding comes before listening so that the port is known for the configuration. Listening
      // blocks, hence the thread, and the loop after it waits until the server accepts
      // connections.
      int port = tls.bind_to_any_port("127.0.0.1");
      tlsThread = std::thread([&tls] { tls.listen_after_bind(); });
      while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Replaces the configuration that StartWithConfig loaded, so the query goes to the TLS
      // server. Both keys are given again because the whole text is replaced and the log check
      // below looks for them.
      h.host.resources().Set("config", "{\"center3\":\"https://127.0.0.1:" + std::to_string(port) +
                                           "/\",\"url\":{\"phpKey\":\"" + test::kPhpKey +
                                           "\",\"reportKey\":\"" + test::kReportKey + "\"}}");
      B_PhpManager::Instance().InitConfig();
    }
    platform::HttpClient& http = h.host.engine().GetHttp();
    // Shortens the deadline so that the stalled case ends after a second. It is set on the
    // settings as they stand, keeping whatever the configuration has already put there.
    platform::HttpClient::Settings settings = http.GetSettings();
    settings.smallRequestDeadlineMs = 1000;
    http.SetSettings(settings);

    h.Query();
    auto failures = h.host.log().Containing("version query failed: ");
    if (c.fragment.empty()) {
      EXPECT_TRUE(failures.empty());
      EXPECT_TRUE(h.host.log().Has(LogLevel::Error, "404 error：HTTP/1.1 404 Not Found"));
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(failures[0].text.find(c.fragment), std::string::npos) << failures[0].text;
      EXPECT_EQ(failures[0].level, LogLevel::Warning);
    }
    // The one warning is the whole story: an error page read as a reply adds none.
    size_t warnings = 0;
    // Adds one for each line at warning level, whatever its text, so an extra warning from another
    // step would show up too.
    for (const auto& line : h.host.log().lines()) warnings += line.level == LogLevel::Warning;
    EXPECT_EQ(warnings, c.fragment.empty() ? 0u : 1u);
    for (const auto& line : h.host.log().lines()) {
      EXPECT_EQ(line.text.find(test::kPhpKey), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(test::kReportKey), std::string::npos) << line.text;
    }
    EXPECT_EQ(B_PhpApi::resUrl, "");
    // Only the certificate case started this thread. Stopping the server makes the blocking listen
    // return, and the join must come before the thread object is destroyed, since destroying a
    // joinable std::thread ends the process.
    if (tlsThread.joinable()) {
      tls.stop();
      tlsThread.join();
    }
  }
}

// A query the server refuses, answers with another code, or that cannot be sent at all is
// one warning that names the cause.
TEST(VersionQueryTest, ARefusedOrUnsendableQueryIsOneWarningNamingTheCause) {
  struct Case {
    const char* name;
    std::string reply;   // deflated; empty: the configuration below instead of the server's
    // Pasted in directly before the url member, so a text that is not empty must end with a comma.
    std::string config;  // the members before "url"
    std::string warning;
  };
  const std::string tail = "; the launch goes on without a content address";
  // The code is reported the same way whether it came as a number or as text, as "1003" shows. The
  // fixture's build sets no GameEnvType, which counts as type 1 and so reads center3. Setting only
  // center1 therefore leaves the bare path as the address, while a center3 without a scheme is
  // named in the message as it stands.
  const Case cases[] = {
      {"sign refused", R"({"code":4001,"msg":"bad sign"})", "",
       "version query refused: the server answered code 4001 (\"bad sign\"): it could not check "
       "the query's signature, so the keys differ between the app (url.phpKey of config.json) "
       "and the server" +
           tail},
      {"another code", R"({"code":"1003","msg":"down for maintenance"})", "",
       "version query refused: the server answered code 1003 (\"down for maintenance\")" + tail},
      {"no code", R"({"msg":"?"})", "", "version reply: no \"code\" member; ignored"},
      {"no centre for the environment", "", R"("center1":"http://127.0.0.1:1/",)",
       "version query not sent: \"client/getVersion\" is not an absolute http or https "
       "address: a build of GameEnvType 1 (Intranet) takes its version server from "
       "\"center3\" of config.json, which is not set"},
      {"a centre that is no address", "", R"("center3":"127.0.0.1:1/",)",
       "version query not sent: \"127.0.0.1:1/client/getVersion\" is not an absolute http or "
       "https address: a build of GameEnvType 1 (Intranet) takes its version server from "
       "\"center3\" of config.json, which is not one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHost h;
    ResetStatics();
    if (!c.reply.empty()) h.ReplyWith(c.reply);
    h.StartWithConfig();
    if (c.reply.empty()) {
      h.host.resources().Set("config", "{" + c.config + "\"url\":{\"phpKey\":\"k\"}}");
      B_PhpManager::Instance().InitConfig();
    }
    // An unusable answer runs the default callback; a query that was never sent does not.
    EXPECT_EQ(h.Query(), !c.reply.empty());
    std::vector<std::string> warnings;
    // Collects every line above or below plain information, not just warnings, so the comparison
    // also fails on an unexpected error line.
    for (const auto& line : h.host.log().lines())
      if (line.level != LogLevel::Info) warnings.push_back(line.text);
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    if (c.reply.empty()) {
      // The server is up and could have answered, so a count of zero shows that the query was
      // stopped before sending.
      EXPECT_EQ(h.server.RequestCount(), 0u);
    }
  }
}

// The reply's info line shows its first 4 KiB, cut between characters; the whole reply
// stays in mGetVersionJsonStr.
TEST(VersionQueryTest, ReplyIsLoggedCutToFourKiB) {
  ServerHost h;
  ResetStatics();
  // Filled with a character of three UTF-8 bytes, so that a cut at a fixed byte count can fall
  // inside one. The reply has 54 bytes before the padding; of the 4042 left up to 4096, 1347 whole
  // characters take 4041, so 4095 bytes are shown.
  std::string padding;
  while (padding.size() < 1'000'000) padding += "中";
  h.ReplyWith(Success(R"("resUrl":"big","extend":{"logo":")" + padding + R"("})"));
  h.StartWithConfig();
  h.Query();
  EXPECT_EQ(B_PhpApi::resUrl, "big");
  EXPECT_GT(B_PhpApi::mGetVersionJsonStr.size(), 1'000'000u);
  auto lines = h.host.log().Containing("b_getVersion返回：\n");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].text;
  const std::string head = "b_getVersion返回：\n";
  const std::string tail =
      "… (" + std::to_string(B_PhpApi::mGetVersionJsonStr.size()) + " bytes in all)";
  ASSERT_GT(line.size(), head.size() + tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  // What remains between the heading and the closing note with the full size is the shown part of
  // the reply.
  const std::string shown = line.substr(head.size(), line.size() - head.size() - tail.size());
  EXPECT_LE(shown.size(), B_PhpApi::kMaxLoggedReplyBytes);
  // Backing up to a character boundary may give up at most 3 bytes; a shorter text would mean that
  // more was dropped than needed.
  EXPECT_GT(shown.size(), B_PhpApi::kMaxLoggedReplyBytes - 4);
  EXPECT_EQ(B_PhpApi::mGetVersionJsonStr.substr(0, shown.size()), shown);
  EXPECT_EQ(shown.back(), padding[2]) << "ends with a whole character";
}

// A compressed reply (or an error page) that never ends stops at its cap and counts as no
// reply.
TEST(VersionQueryTest, EndlessReplyStopsAtItsCap) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    std::atomic<size_t> sent{0};  // outlives the server, whose handler counts into it
    ServerHost h;
    ResetStatics();
    h.server.server().Get("/client/getVersion", [&, status](const auto&, auto& res) {
      res.status = status;
      // A chunked body announces no length, so the client cannot refuse it up front and has to
      // count the bytes as they arrive.
      res.set_chunked_content_provider(
          "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            static const std::string piece(65536, 'z');
            // Returning false ends the body. That happens when the client has hung up and the
            // write fails, or when the server is stopping; otherwise the handler would go on for
            // good.
            if (h.server.Stopping() || !sink.write(piece.data(), piece.size())) return false;
            sent += piece.size();
            return true;
          });
    });
    h.StartWithConfig();
    EXPECT_FALSE(h.Query());
    EXPECT_EQ(h.host.log()
                  .Containing("version query failed: the body is larger than " +
                              std::to_string(B_PhpManager::kMaxReplyBytes) + " bytes")
                  .size(),
              1u);
    EXPECT_TRUE(h.host.log().Containing("b_getVersion返回").empty());
    // The server may send more than the cap, since buffers on the way take in bytes the client
    // never reads. The bound only has to show that the transfer was broken off.
    EXPECT_LT(sent.load(), 64u << 20);
  }
}

// A host label from the reply goes into a host name only when it is one.
TEST(VersionQueryTest, HostLabelThatIsNoPartOfAHostNameIsNotPicked) {
  for (const char* label : {"x.evil.example/", "1@evil", "a:b", "é"}) {
    ServerHost h;
    ResetStatics();
    h.ReplyWith(Success(
        std::string(
            R"("resUrl":"https%3A%2F%2Fcdn-a.example%2F","md5From":"cdn_domain","cdnDomain":[")") +
        label + R"("])"));
    h.StartWithConfig();
    h.Query();
    // With its only label refused, the fallback is the decoded resUrl unchanged, and the index
    // reports that nothing was picked.
    EXPECT_EQ(B_PhpApi::fallbackResUrl, "https://cdn-a.example/") << label;
    EXPECT_EQ(B_PhpApi::mCDNRandom, -1) << label;
    EXPECT_EQ(h.host.log().Containing("a cdnDomain label that is no part of a host name").size(),
              1u);
  }
}

}  // namespace
}  // namespace hotlaunch::server
