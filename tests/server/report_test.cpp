/*
 * Follows a step report from B_PhpApi::ReportStep to the HTTP request a loopback server receives.
 * A typical test builds a ServerHost, registers handlers, starts it with a configuration, reports
 * a step, then steps the host until the request has arrived. Handlers run on the server's threads
 * while the host advances by explicit steps, so a test has to step before it looks. Retry counts
 * sit in B_PhpManager's TryNumMap, keyed by step number.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/json.h"
#include "server/server_fixture.h"

namespace hotlaunch::server {
namespace {

using test::ServerHost;

// Filters by path, so other requests to the same server do not count as reports. Erasing keeps the
// remaining order, which the gap checks between neighbours rely on.
std::vector<testsupport::RecordedRequest> ReportRequests(const testsupport::LoopbackServer& s) {
  auto all = s.Requests();
  std::erase_if(all, [](const auto& r) { return r.path.find("/log") == std::string::npos; });
  return all;
}

TEST(ReportTest, NonFormalBuildsSendNothing) {
  ServerHost h(false);
  h.StartWithConfig();
  B_PhpApi::ReportStep(ReportStepEnum::SDKInitSuccess);
  h.host.Step(5);
  EXPECT_EQ(h.server.RequestCount(), 0u);
  // Not even the "break" line of the next test appears.
  EXPECT_TRUE(h.host.log().Containing("B_GetReportSend").empty());
}

TEST(ReportTest, FormalBuildWithoutConfigurationLogsTheBreak) {
  ServerHost h;
  B_PhpApi::ReportStep(ReportStepEnum::HotfixDLLStartComplete);
  h.host.Step(2);
  // The number of the step, 20400 for HotfixDLLStartComplete, follows "break" directly.
  EXPECT_TRUE(h.host.log().Has("B_GetReportSend break20400"));
}

TEST(ReportTest, DataDecodesToTheEventRecordInItsOrder) {
  ServerHost h;
  std::string target;
  h.server.server().Get("/report/log", [&](const auto& req, auto& res) {
    target = req.target;
    res.set_content("ok", "text/plain");
  });
  h.StartWithConfig();
  h.host.engine().GetScreen().width = 1080;
  h.host.engine().GetScreen().height = 2400;
  // Comes out as ram_size 8192 in the report: 8 * 1024.
  h.host.device().MutableInfo().systemMemorySize = 8;
  B_PhpApi::ReportStep(20100);
  ASSERT_TRUE(h.host.StepUntil([&] { return h.server.RequestCount() > 0; }));
  h.host.Step(2);
  ASSERT_EQ(target.rfind("/report/log?data=", 0), 0u) << target;
  std::string query = target.substr(target.find('?') + 1);
  // Skips the 5 characters of "data=". For "data=AB&sign=cd" the sign part is found at 7, so 7 - 5
  // = 2 characters, "AB", are taken; the 6 below skips "&sign=" and leaves "cd".
  std::string data = query.substr(5, query.find("&sign=") - 5);
  std::string sign = query.substr(query.find("&sign=") + 6);
  EXPECT_EQ(sign, platform::Md5Hex(std::string("data") + test::kReportKey));
  // Quotes, braces, & and = in the JSON must arrive percent-encoded, or they could break up the
  // query. The cast is needed because isalnum is undefined for negative char values.
  for (char c : data)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~%", c)) << c;
  std::string json = platform::PercentDecode(data);
  // Compared as text, so key order and types count: time_zone is the string "1", while function_id
  // is a bare number.
  const std::string expected =
      R"({"event":"dadian","time_zone":"1","function_id":20100,)"
      R"("role":{"id":"0","name":"","level":"0","career":"","sex":"0","exp":"0","power":"0",)"
      R"("server_id":0,"vip_level":"0","reg_server_id":0,"is_internal":"regular"},)"
      R"("game":{"code":"g1","version":"2.0.1"},)"
      R"("channel":{"username":"","parent_platform":"agentX","game_channel_id":"chan","platform":"agentX"},)"
      R"("device":{"net_type":"4G","os_version":"os","imei_or_idfa":"imei-1","rom_size":12,)"
      R"("screen_widtw":1080,"screen_height":2400,"os_type":"android","cpu_amount":)" +
      std::to_string(h.host.device().Info().processorCount) + R"(,"name":)" +
      platform::WriteJson(h.host.device().Info().deviceModel) + R"(,"cpu_model":)" +
      platform::WriteJson(h.host.device().Info().processorType) +
      R"(,"ram_size":8192,"id":"imei-1"}})";
  EXPECT_EQ(json, expected);
}

// An absent channel is null in the report (an absent text serialises as null), and an
// absent IMEI gives way to the IDFA as an empty one does; the version query, whose
// parameters are texts, sends the empty channel.
TEST(ReportTest, AnAbsentChannelIsNullAndAnAbsentImeiGivesWayToTheIdfa) {
  std::mutex m;  // outlive the server, whose threads write them
  std::string report, query;
  ServerHost h;
  h.server.server().Get("/report/log", [&](const auto& req, auto& res) {
    std::lock_guard lock(m);
    // Keeps the first report only, so a later one cannot replace the text checked below.
    if (report.empty()) report = platform::PercentDecode(req.target);
    res.set_content("ok", "text/plain");
  });
  h.server.server().Get("/client/getVersion", [&](const auto& req, auto& res) {
    std::lock_guard lock(m);
    query = req.target;
    res.set_content(platform::DeflateZlib(R"({"code":1001})"), "application/octet-stream");
  });
  h.StartWithConfig();
  h.sdk->channel = std::nullopt;
  h.sdk->imei = std::nullopt;
  B_PhpApi::ReportStep(20100);
  ASSERT_TRUE(h.host.StepUntil([&] { return h.server.RequestCount() > 0; }));
  h.host.Step(2);
  h.Query();
  h.host.Step(2);
  // Taken after the last step, so that handlers needing the lock are not held up while the host
  // still waits for them.
  std::lock_guard lock(m);
  EXPECT_NE(report.find(R"("game_channel_id":null,)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("imei_or_idfa":"idfa-1",)"), std::string::npos) << report;
  // The closing & proves that the value is empty and not merely cut short.
  EXPECT_NE(query.find("&channelId=&"), std::string::npos) << query;
  EXPECT_NE(query.find("&deviceImeiOrIdfa=idfa-1&"), std::string::npos) << query;
}

TEST(ReportTest, AlwaysFailingEndpointGetsFourAttemptsTwoSecondsApart) {
  ServerHost h;
  h.server.server().Get("/report/log", [](const auto&, auto& res) { res.status = 500; });
  h.StartWithConfig();
  B_PhpApi::ReportStep(ReportStepEnum::SDKInitSuccess);
  // One attempt and three retries fall at about 0, 2, 4 and 6 s, all within 7.5 s. A fifth would
  // be due only at about 8 s, so it is the missing map entry checked last that shows the retries
  // have ended.
  h.host.StepRealTime(7.5);
  auto requests = ReportRequests(h.server);
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 1; i < requests.size(); ++i) {
    double gap = std::chrono::duration<double>(requests[i].at - requests[i - 1].at).count();
    EXPECT_GT(gap, 1.9) << i;
    EXPECT_LT(gap, 2.6) << i;
  }
  EXPECT_EQ(B_PhpManager::Instance().TryNumMap().count(10000), 0u);
}

TEST(ReportTest, RetryCountIsSharedByReportsOfOneStep) {
  ServerHost h;
  std::mutex m;
  int served = 0;
  h.server.server().Get("/report/log", [&](const auto&, auto& res) {
    std::lock_guard lock(m);
    // The first report fails once, then succeeds; the second never does.
    ++served;
    res.status = served == 2 ? 200 : 500;
  });
  h.StartWithConfig();
  h.host.engine().GetTime().timeScale = 20;  // 2 s of game time pass in 0.1 s
  B_PhpApi::ReportStep(ReportStepEnum::GetHotfixDLLVersionSuccess);
  h.host.StepRealTime(1.0);
  EXPECT_EQ(ReportRequests(h.server).size(), 2u);
  // Success does not reset the count: the one retry used here is charged to the next report of
  // step 20100.
  EXPECT_EQ(B_PhpManager::Instance().TryNumMap().at(20100), 1);

  B_PhpApi::ReportStep(ReportStepEnum::GetHotfixDLLVersionSuccess);
  h.host.StepRealTime(1.5);
  // Requests 3, 4 and 5 belong to the second report. It starts with the count at 1, so two retries
  // bring it to 3, and the entry is then removed.
  EXPECT_EQ(ReportRequests(h.server).size(), 5u);  // 1 + 2 retries, not 3
  EXPECT_EQ(B_PhpManager::Instance().TryNumMap().count(20100), 0u);
}

TEST(ReportTest, ReportUrlEndingWithASlashGetsNoSecondOne) {
  ServerHost h;
  h.server.server().Get("/report/log",
                        [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
  h.StartWithConfig("report/");
  B_PhpApi::ReportStep(ReportStepEnum::SDKInitSuccess);
  ASSERT_TRUE(h.host.StepUntil([&] { return h.server.RequestCount() > 0; }));
  // Joining with a further slash would give "/report//log".
  EXPECT_EQ(h.server.Requests()[0].path, "/report/log");
}

TEST(ReportTest, ReportsLiveOnTheSdkManager) {
  ServerHost h;
  h.server.server().Get("/report/log", [&](const auto&, auto& res) {
    // Holds the answer back, so the report's coroutine is still running when the counts are read
    // after a single step.
    h.server.StallFor(std::chrono::seconds(3));
    res.set_content("ok", "text/plain");
  });
  h.StartWithConfig();
  B_PhpApi::ReportStep(ReportStepEnum::SDKInitSuccess);
  h.host.Step();
  EXPECT_EQ(sdk::B_SDKManager::Instance().RunningCoroutineCount(), 1u);
  EXPECT_EQ(h.owner->RunningCoroutineCount(), 0u);
}

// Without a report address nothing can be sent: one warning per report, no retries.
TEST(ReportTest, NoReportAddressIsOneWarningAndNoRetry) {
  ServerHost h;
  h.server.Start();
  // Written by hand instead of through StartWithConfig, so that the key is present but the address
  // is not.
  h.host.resources().Set("config",
                         std::string(R"({"url":{"reportKey":")") + test::kReportKey + R"("}})");
  B_PhpManager::Instance().InitConfig();
  B_PhpApi::ReportStep(ReportStepEnum::SDKInitSuccess);
  h.host.Step(600);  // ten seconds of game time: retries would have come 2 s apart
  // With no address in front, only the relative "log" is left as the request's target.
  auto refused = h.host.log().Containing("request not sent: \"log\" is not an absolute");
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_EQ(h.server.RequestCount(), 0u);
  // The key is configured here, yet it must not turn up in any log line, the warning included.
  for (const auto& line : h.host.log().lines())
    EXPECT_EQ(line.text.find(test::kReportKey), std::string::npos) << line.text;
}

}  // namespace
}  // namespace hotlaunch::server
