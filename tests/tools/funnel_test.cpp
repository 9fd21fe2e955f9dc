// The launch funnel of the telemetry table: `serve --report` as a table and as JSON, what
// it says about an unusable database, and the /funnel page as headless Chromium draws it;
// each on SQLite and on PostgreSQL.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <utility>
#include <vector>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/chromium.h"
#include "support/process.h"
#include "support/stores.h"
#include "support/text_files.h"
#include "tools/hotlaunch/dev_server.h"
#include "tools/hotlaunch/telemetry_schema.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Store;
using testsupport::Write;

// Goes both into the server's configuration and into the signature of each report the tests send;
// the two must agree or the reports are not accepted.
constexpr const char* kReportKey = "funnel-REPORT-key-31c8";

// A dev server in this process whose table the tests fill through its telemetry endpoint.
struct Telemetry {
  // Declared first because `db` is made inside it. The server comes after both and so is destroyed
  // before them.
  platform::testing::TempDir dir;
  std::string db;
  std::unique_ptr<tools::DevServer> server;
  int port = 0;

  // Builds {"url":{"phpKey":"p","reportKey":"..."}}, then starts the server inside the test
  // process. Start returns the port in use, which Report and Url need, so nothing can be sent
  // before the constructor is done.
  explicit Telemetry(Store store) : db(testsupport::NewTelemetryDatabase(store, dir.path())) {
    Write(dir.path() / "keys.json",
          std::string(R"({"url":{"phpKey":"p","reportKey":")") + kReportKey + "\"}}");
    tools::DevServerOptions options;
    options.configFile = (dir.path() / "keys.json").string();
    options.dbFile = db;
    options.quiet = true;
    server = std::make_unique<tools::DevServer>(options);
    port = server->Start();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Sends one signed report as a game would. Report(10000, "pc-1", "pc") sends
  // {"function_id":10000,"channel":{"game_channel_id":"pc"},"device":{"id":"pc-1"}},
  // percent-encoded; without a channel that member is left out. The names are pasted in as they
  // are, so they must not need JSON escaping.
  void Report(int64_t step, const std::string& device, const std::string& channel = "") {
    std::string data = platform::EscapeDataString(
        R"({"function_id":)" + std::to_string(step) +
        (channel.empty() ? "" : R"(,"channel":{"game_channel_id":")" + channel + "\"}") +
        R"(,"device":{"id":")" + device + R"("}})");
    httplib::Client client("127.0.0.1", port);
    // The signature is the MD5 of the parameter's name, "data", followed by the report key. It
    // does not depend on the report's contents.
    auto res = client.Get("/r/log?data=" + data +
                          "&sign=" + platform::Md5Hex(std::string("data") + kReportKey));
    // These ASSERTs leave only this function, so a refused report marks the test as failed but the
    // calls after it still run.
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // d1 got through and sent a step of the game's own; d2 stopped after the version check;
  // d3 reported its start twice and nothing more; d4's report of its start was lost.
  void ReportLaunches() {
    // Devices per step after all the calls: 10000 has d1, d2 and d3, so 3; 20000 has d1, d2 and
    // d4, also 3; 20100 has d1 and d2; the later steps have d1 alone. The expected tables in this
    // file follow from these counts.
    for (int64_t step : {10000, 20000, 20100, 20200, 20300, 20400, 30001}) Report(step, "d1");
    for (int64_t step : {10000, 20000, 20100}) Report(step, "d2");
    Report(10000, "d3");
    Report(10000, "d3");
    Report(20000, "d4");
  }
  // Runs the real command as a second process on the database that the server in this process
  // still has open. `extra` is appended as it stands, so it needs a leading space.
  testsupport::ProcessResult RunReport(const std::string& extra = "") const {
    return RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " serve --report --db " + ShellQuote(db) +
                      extra);
  }
};

// Each test runs once per store; the macro at the end of the file supplies the parameter.
class FunnelTest : public ::testing::TestWithParam<Store> {};

TEST_P(FunnelTest, ReportNamesEachMilestoneAndGivesItsShareOfTheFirstStep) {
  // With no reports the known milestones are still listed, and the share is a dash because there
  // is no first step to divide by.
  Telemetry empty(GetParam());
  auto none = empty.RunReport();
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out,
            "step    name                                devices    share\n"
            "10000   SDKInitSuccess                            0        -\n"
            "20000   GetVersionSuccess                         0        -\n"
            "20100   GetHotfixDLLVersionSuccess                0        -\n"
            "20200   GetHotfixDLLManifestSuccess               0        -\n"
            "20300   HotfixDLLVersionComparisonComplete        0        -\n"
            "20400   HotfixDLLStartComplete                    0        -\n");

  Telemetry t(GetParam());
  t.ReportLaunches();
  auto table = t.RunReport();
  ASSERT_EQ(table.exitCode, 0) << table.err;
  // The share is a step's devices divided by those of step 10000: 2 of 3 gives 66.7%, 1 of 3 gives
  // 33.3%. d3 reported twice but counts once. d4 counts at 20000 although its first step is
  // missing, so devices are counted per step and not followed from one step to the next. A step
  // the tool has no name for is listed with a dash.
  EXPECT_EQ(table.out,
            "step    name                                devices    share\n"
            "10000   SDKInitSuccess                            3   100.0%\n"
            "20000   GetVersionSuccess                         3   100.0%\n"
            "20100   GetHotfixDLLVersionSuccess                2    66.7%\n"
            "20200   GetHotfixDLLManifestSuccess               1    33.3%\n"
            "20300   HotfixDLLVersionComparisonComplete        1    33.3%\n"
            "20400   HotfixDLLStartComplete                    1    33.3%\n"
            "30001   -                                         1    33.3%\n");
  EXPECT_EQ(table.err, "");
}

TEST_P(FunnelTest, ReportAsJsonForScripts) {
  struct Step {
    int64_t id;
    const char* name;  // nullptr: JSON null
    int64_t devices;
    double share;  // < 0: JSON null
  };
  struct Case {
    bool reports;
    std::vector<Step> steps;
  };
  // The same two situations as in the table test. In JSON the dashes become null, and the shares
  // are plain fractions, 2/3 in place of 66.7%.
  const std::vector<Case> cases = {
      {true,
       {{10000, "SDKInitSuccess", 3, 1.0},
        {20000, "GetVersionSuccess", 3, 1.0},
        {20100, "GetHotfixDLLVersionSuccess", 2, 2.0 / 3},
        {20200, "GetHotfixDLLManifestSuccess", 1, 1.0 / 3},
        {20300, "HotfixDLLVersionComparisonComplete", 1, 1.0 / 3},
        {20400, "HotfixDLLStartComplete", 1, 1.0 / 3},
        {30001, nullptr, 1, 1.0 / 3}}},
      {false,
       {{10000, "SDKInitSuccess", 0, -1},
        {20000, "GetVersionSuccess", 0, -1},
        {20100, "GetHotfixDLLVersionSuccess", 0, -1},
        {20200, "GetHotfixDLLManifestSuccess", 0, -1},
        {20300, "HotfixDLLVersionComparisonComplete", 0, -1},
        {20400, "HotfixDLLStartComplete", 0, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reports ? "with reports" : "empty table");
    Telemetry t(GetParam());
    if (c.reports) t.ReportLaunches();
    auto run = t.RunReport(" --json");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    platform::JsonValue json = platform::ParseJson(run.out);
    const platform::JsonValue* steps = json.Find("steps");
    ASSERT_TRUE(steps && steps->IsArray()) << run.out;
    // Has to stop the test on a mismatch, because the loop below indexes the parsed array with the
    // expected table's positions.
    ASSERT_EQ(steps->AsArray().size(), c.steps.size()) << run.out;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const platform::JsonValue& got = steps->AsArray()[i];
      const Step& want = c.steps[i];
      // Starting values that no expected row contains, so a number that was not filled in cannot
      // pass for a match.
      int64_t id = 0, devices = -1;
      ASSERT_TRUE(got.Find("step") && got.Find("step")->GetInt64(id)) << run.out;
      EXPECT_EQ(id, want.id);
      // The member has to be there even when its value is null; an unnamed step must not simply
      // lack it. The same holds for the share.
      ASSERT_TRUE(got.Find("name")) << run.out;
      if (want.name)
        EXPECT_EQ(got.Find("name")->AsString(), want.name);
      else
        EXPECT_TRUE(got.Find("name")->IsNull()) << run.out;
      ASSERT_TRUE(got.Find("devices") && got.Find("devices")->GetInt64(devices)) << run.out;
      EXPECT_EQ(devices, want.devices) << id;
      ASSERT_TRUE(got.Find("share")) << run.out;
      if (want.share < 0)
        EXPECT_TRUE(got.Find("share")->IsNull()) << run.out;
      else
        EXPECT_NEAR(got.Find("share")->AsDouble(), want.share, 1e-9) << id;
    }
  }
}

// The devices of steps 10000 and 20000 in the JSON funnel of `options`.
std::pair<int64_t, int64_t> FirstTwoSteps(const Telemetry& t, const std::string& options) {
  // Returns a value, so it cannot use ASSERT. It records the failure with EXPECT and returns {-1,
  // -1}, which equals no expected pair.
  auto run = t.RunReport(" --json" + options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::pair<int64_t, int64_t> devices{-1, -1};
  if (run.exitCode != 0) return devices;
  const platform::JsonValue json = platform::ParseJson(run.out);
  // Finds the two steps by their number and not by their position, so rows added around them do
  // not matter.
  for (const platform::JsonValue& step : json.Find("steps")->AsArray()) {
    int64_t id = 0;
    step.Find("step")->GetInt64(id);
    if (id == 10000) step.Find("devices")->GetInt64(devices.first);
    if (id == 20000) step.Find("devices")->GetInt64(devices.second);
  }
  return devices;
}

TEST_P(FunnelTest, ReportNarrowsToAChannelAndATimeWindow) {
  Telemetry t(GetParam());
  // Three devices start: pc-1, pc-2 and beta-1. Two of them, pc-1 and beta-1, reach 20000. That
  // gives {3, 2} overall, {2, 1} for pc and {1, 1} for beta.
  for (int64_t step : {10000, 20000, 20100}) t.Report(step, "pc-1", "pc");
  t.Report(10000, "pc-2", "pc");
  for (int64_t step : {10000, 20000}) t.Report(step, "beta-1", "beta");
  struct Case {
    const char* options;
    std::pair<int64_t, int64_t> devices;  // at 10000 and 20000
  };
  // A span such as 1h counts back from now. The reports were made moments ago, so --since 1h keeps
  // them all and --until 1h, which ends an hour ago, keeps none. Dates work with or without a time
  // of day, and a channel and a window can be combined.
  const std::vector<Case> cases = {
      {"", {3, 2}},
      {" --channel pc", {2, 1}},
      {" --channel beta", {1, 1}},
      {" --channel other", {0, 0}},
      {" --since 1h", {3, 2}},
      {" --until 1h", {0, 0}},
      {" --since 2000-01-01 --until 2999-01-01T00:00:00Z", {3, 2}},
      {" --since 2999-01-01", {0, 0}},
      {" --channel pc --since 10m", {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(FirstTwoSteps(t, c.options), c.devices);
  }
  // A time that cannot be read is refused with the offending word, not taken as no limit.
  auto bad = t.RunReport(" --since yesterday");
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("\"yesterday\" is no time"), std::string::npos) << bad.err;
}

TEST_P(FunnelTest, ReportOpensTheDatabaseBeforePrintingAndSaysWhyItCannot) {
  platform::testing::TempDir dir;
  const fs::path missing = dir.path() / "missing.sqlite";
  struct Case {
    std::string db;
    std::string why;
  };
  std::vector<Case> cases;
  if (GetParam() == Store::Sqlite) {
    Write(dir.path() / "text.sqlite", "not a database at all, just some text of some length\n");
    // A valid SQLite file that lacks the telemetry tables, as opposed to text.sqlite, which is no
    // database at all. The two must give different reasons.
    ASSERT_EQ(RunCommand("sqlite3 " + ShellQuote((dir.path() / "other.sqlite").string()) +
                         " 'CREATE TABLE t (x)'")
                  .exitCode,
              0);
    cases = {
        {missing.string(), "does not exist (give --db the file that serve writes)"},
        {(dir.path() / "text.sqlite").string(), "file is not a database"},
        {(dir.path() / "other.sqlite").string(), "no such table: events"},
    };
  } else {
    // A server that is not there, a database the server does not have, and one without
    // the telemetry tables: libpq's messages run over lines, the report's stays one.
    const std::string empty = testsupport::NewTelemetryDatabase(GetParam(), dir.path());
    std::string absent = empty;
    absent.replace(absent.find(":///") + 4, absent.find('?') - absent.find(":///") - 4,
                   "no_such_database");
    // A host that begins with a slash is a socket directory to libpq; this one does not exist, so
    // the connection fails at once. The semicolon in the expected text is where two of libpq's
    // lines were joined. `empty` has to stay last, since the schema check below takes
    // cases.back().
    cases = {
        {"postgresql:///telemetry?host=" + (dir.path() / "nowhere").string(),
         "No such file or directory; Is the server running locally"},
        {absent, "database \"no_such_database\" does not exist"},
        {empty, "relation \"events\" does not exist"},
    };
  }
  for (const Case& c : cases) {
    // Both output formats have to fail alike: exit code 2, an empty standard output and a single
    // line on standard error.
    for (const char* json : {"", " --json"}) {
      SCOPED_TRACE(c.db + json);
      auto run = RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " serve --report --db " +
                            ShellQuote(c.db) + json);
      EXPECT_EQ(run.exitCode, 2);
      EXPECT_EQ(run.out, "") << "nothing before the database is open";
      EXPECT_EQ(run.err.rfind("hotlaunch serve: telemetry database " + c.db, 0), 0u) << run.err;
      EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
      // Exactly one newline, so the whole reason fits on one line even when the database library's
      // own message runs over several.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
  EXPECT_FALSE(fs::exists(missing)) << "a report creates no database";
  if (GetParam() == Store::Postgres) {
    // Version 0 after two failed reports on the empty database: opening it for a report did not
    // set up the schema as a side effect.
    EXPECT_EQ(tools::SchemaVersionOf(*tools::OpenDatabase(cases.back().db, true)), 0)
        << "a report creates no tables";
  }
  auto alone = RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " serve --json");
  EXPECT_NE(alone.exitCode, 0);
  EXPECT_NE(alone.err.find("--json requires --report"), std::string::npos) << alone.err;
}

// The bars as the page's SVG holds them: label, width and value text, in order.
struct Bar {
  std::string label;
  int width;
  std::string value;
};

// Reads label, bar and value as one unit, so a label is paired with the bar and value that
// directly follow it. A step drawn in another shape is skipped without an error, which is why the
// caller compares the number of bars.
std::vector<Bar> BarsOf(const std::string& dom) {
  // The groups are the label text, the bar's width and the value text. The lazy part up to </rect>
  // passes over whatever the bar element contains. Being static, the pattern is compiled once.
  static const std::regex step(
      R"re(<text class="label"[^>]*>([^<]*)</text>\s*<rect class="bar"[^>]*width="(\d+)"[^>]*>)re"
      R"re(.*?</rect>\s*<text class="value"[^>]*>([^<]*)</text>)re");
  std::vector<Bar> bars;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), step); it != std::sregex_iterator();
       ++it)
    bars.push_back({(*it)[1], std::stoi((*it)[2]), (*it)[3]});
  return bars;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_P(FunnelTest, PageIsSelfContainedAndReadsTheTableAtEachRequest) {
  Telemetry t(GetParam());
  t.ReportLaunches();
  httplib::Client client("127.0.0.1", t.port);
  // Requests the page directly, without a browser, to check its headers and the markup as the
  // server sends it.
  auto first = client.Get("/funnel");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  // Nothing to fetch when it is viewed: no scripts, images, style sheets or links.
  for (const char* outside : {"<script", "src=", "href=", "url(", "@import"})
    EXPECT_EQ(first->body.find(outside), std::string::npos) << outside;
  // The page reloads itself. With no-store above, each reload fetches the current numbers and not
  // a cached copy.
  EXPECT_NE(first->body.find("<meta http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(first->body.find(R"(data-step="20400" data-devices="1")"), std::string::npos);

  // d2 now reaches the last step as well, so the count goes from 1 to 2 with no restart of the
  // server in between.
  t.Report(20400, "d2");
  auto second = client.Get("/funnel");
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find(R"(data-step="20400" data-devices="2")"), std::string::npos)
      << second->body;
  // Only the exact path is the page; anything below it is not found.
  EXPECT_EQ(client.Get("/funnel/other")->status, 404);
}

TEST_P(FunnelTest, ChromiumDrawsOneLabelledBarPerStep) {
  // A missing browser fails the test, it does not skip it, so a machine without Chromium cannot
  // pass unnoticed.
  ASSERT_NE(testsupport::FindChromium(), "") << "chromium is not on PATH; run scripts/install-deps";
  Telemetry t(GetParam());
  t.ReportLaunches();
  const std::string url = t.Url("/funnel");

  // The document as Chromium holds it after parsing, so markup the browser would repair or drop
  // shows up here and not only in the raw response.
  auto dom = testsupport::ChromiumDumpDom(url);
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  EXPECT_NE(dom.out.find("<title>Launch funnel</title>"), std::string::npos) << dom.out;
  // Counted apart from BarsOf: six named milestones and the game's own step make 7. If this passes
  // and the size check below fails, the pattern no longer fits the markup.
  EXPECT_EQ(Count(dom.out, "<rect class=\"bar\""), 7u) << dom.out;
  const std::vector<Bar> want = {
      {"10000 SDKInitSuccess", 420, "3 \u00b7 100.0%"},
      {"20000 GetVersionSuccess", 420, "3 \u00b7 100.0%"},
      {"20100 GetHotfixDLLVersionSuccess", 280, "2 \u00b7 66.7%"},
      {"20200 GetHotfixDLLManifestSuccess", 140, "1 \u00b7 33.3%"},
      {"20300 HotfixDLLVersionComparisonComplete", 140, "1 \u00b7 33.3%"},
      {"20400 HotfixDLLStartComplete", 140, "1 \u00b7 33.3%"},
      {"30001", 140, "1 \u00b7 33.3%"},
  };
  const std::vector<Bar> got = BarsOf(dom.out);
  ASSERT_EQ(got.size(), want.size()) << dom.out;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].width, want[i].width) << want[i].label;
    EXPECT_EQ(got[i].value, want[i].value) << want[i].label;
  }

  // Kept beside the build for a person to look at.
  const fs::path artefacts = fs::path(HOTLAUNCH_TEST_ARTEFACTS);
  fs::create_directories(artefacts);
  // The test runs once per store, so each run gets its own file name and does not overwrite the
  // other's picture.
  const fs::path png =
      artefacts / (GetParam() == Store::Sqlite ? "funnel.png" : "funnel-postgres.png");
  // Removes the picture of an earlier run, so the checks below cannot pass on an old file when
  // Chromium writes none.
  fs::remove(png);
  auto shot = testsupport::ChromiumScreenshot(url, png.string(), 1000, 400);
  ASSERT_EQ(shot.exitCode, 0) << shot.err;
  std::ifstream in(png, std::ios::binary);
  // Room for the eight bytes of the PNG signature. A missing or shorter file leaves zero bytes in
  // it, and the comparison fails.
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << png;
  EXPECT_GT(fs::file_size(png), 2000u) << "a blank page compresses to less";
  // Puts the picture's path into the test's result report, where a reader can find it.
  RecordProperty("screenshot", png.string());
}

// Instantiates the suite for SQLite and PostgreSQL; without it the TEST_P bodies above would have
// no parameter to run with.
HOTLAUNCH_ON_BOTH_STORES(FunnelTest);

}  // namespace
}  // namespace hotlaunch
