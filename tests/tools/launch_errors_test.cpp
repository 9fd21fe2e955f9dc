// What a launch that cannot reach its version server says, through the binary against the
// dev servers: one warning that names the cause, and a last line that names the launch's
// first problem beside the error that ended the game start.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"
#include "support/text_checks.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Write;

// Trailing newlines are cut first, so the line found is the last one with text: "a\nb\n" is
// trimmed to "a\nb" and gives "b". Without a newline, rfind returns npos, npos + 1 wraps to 0 and
// the whole text is returned.
std::string LastLine(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// rfind with position 0 matches a tag only at the very start of a line, so a tag quoted inside
// another message is not counted. Lines keep their order, which the comparison with Case::problems
// relies on.
std::vector<std::string> WarningsAndErrors(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[warning] ", 0) == 0 || line.rfind("[error] ", 0) == 0) lines.push_back(line);
  return lines;
}

// One server is shared by three launches that differ only in config.json. Each must fail its game
// start for the same final reason, while the warnings before it tell the three causes apart.
TEST(LaunchErrorsTest, WrongKeysMissingCentreAndUnsendableAddressEachNameTheirCause) {
  platform::testing::TempDir dir;
  const fs::path root = dir.path();
  const std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  // The server checks signatures with "server-key"; only the first case signs with another key, so
  // the other two cannot fail on the key.
  Write(root / "keys.json", R"({"url":{"phpKey":"server-key","reportKey":"r"}})");
  auto published = RunCommand(binary + " publish --quiet --game " +
                              ShellQuote(HOTLAUNCH_SOURCE_DIR "/examples/sample-game") + " --out " +
                              ShellQuote((root / "content").string()));
  ASSERT_EQ(published.exitCode, 0) << published.err;
  // Port 0 lets the system pick a free port, so parallel test runs do not collide; the port file
  // is how the test learns which one it got.
  testsupport::BackgroundProcess serve(
      binary + " serve --quiet --port 0 --port-file " + ShellQuote((root / "port").string()) +
          " --config " + ShellQuote((root / "keys.json").string()) + " --content " +
          ShellQuote((root / "content").string()) + " --db " +
          ShellQuote((root / "telemetry.sqlite").string()),
      (root / "serve.out").string(), (root / "serve.err").string());
  std::string port = testsupport::WaitForFile((root / "port").string(), 10);
  ASSERT_FALSE(port.empty());
  // Drops the line end after the digits, which would otherwise land inside every address built
  // from port. The assertion above comes first because pop_back on an empty string is undefined.
  port.pop_back();
  const std::string base = "http://127.0.0.1:" + port + "/";

  struct Case {
    // Also the case's folder name under res and data, so it appears in the expected paths; its
    // space is why those paths go through ShellQuote.
    const char* name;
    std::string config;
    // Must hold at least one entry, since problems[0] is expected again in the launch's last line.
    std::vector<std::string> problems;  // the run's warnings and errors, in order
  };
  // The closing error of all three cases. Its "[error] " tag is eight characters long, which is
  // what substr(8) removes below.
  const std::string noBundle =
      "[error] an error ends the task step: no bundle \"aot.unity3d\" was collected by the "
      "update pass";
  const std::string res = (root / "res").string();
  const Case cases[] = {
      {"wrong keys",
       R"({"center3":")" + base + R"(","url":{"phpKey":"app-key"}})",
       {"[warning] version query refused: the server answered code 4001 (\"bad sign\"): it could "
        "not check the query's signature, so the keys differ between the app (url.phpKey of "
        "config.json) and the server; the launch goes on without a content address",
        noBundle}},
      {"missing centre",
       R"({"center1":")" + base + R"(","url":{"phpKey":"server-key"}})",
       {"[warning] desktop host: " + res +
            "/missing centre/config.json: a build of GameEnvType 1 (Intranet) asks the version "
            "server at \"center3\", which is not set: set center3 to the version server's root "
            "(such as \"http://HOST:PORT/\")",
        "[warning] version query not sent: \"client/getVersion\" is not an absolute http or "
        "https address: a build of GameEnvType 1 (Intranet) takes its version server from "
        "\"center3\" of config.json, which is not set",
        noBundle}},
      {"unsendable address",
       R"({"center3":"127.0.0.1:)" + port + R"(/","url":{"phpKey":"server-key"}})",
       {"[warning] desktop host: " + res +
            "/unsendable address/config.json: \"center3\", the version server of a build of "
            "GameEnvType 1 (Intranet), is not an absolute http or https address: set center3 to "
            "the version server's root (such as \"http://HOST:PORT/\")",
        "[warning] version query not sent: \"127.0.0.1:" + port +
            "/client/getVersion\" is not an absolute http or https address: a build of "
            "GameEnvType 1 (Intranet) takes its version server from \"center3\" of config.json, "
            "which is not one",
        noBundle}},
  };
  // Side by side: each waits out the grace period of a failed start.
  std::vector<testsupport::ProcessResult> runs(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path resources = root / "res" / cases[i].name;
    // GameEnvType 1 makes center3 the version server, so the address under center1 in the second
    // case does not help.
    Write(resources / "GameVersion.json", R"({"GameEnvType":1})");
    Write(resources / "config.json", cases[i].config);
    // i and resources are captured by value because both change or end with the iteration; the
    // rest is captured by reference and outlives the join below. runs already has its full size,
    // so each thread writes its own element without a lock or a reallocation.
    threads.emplace_back([&, i, resources] {
      runs[i] = RunCommand(binary + " run --fps 60 --data " +
                           ShellQuote((root / "data" / cases[i].name).string()) + " --resources " +
                           ShellQuote(resources.string()));
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const testsupport::ProcessResult& r = runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // The whole list is compared, so an extra, missing or reordered warning fails the case too.
    EXPECT_EQ(WarningsAndErrors(r.err), c.problems) << r.err;
    // The last line names the error that ended the start and the first problem before it.
    EXPECT_EQ(LastLine(r.err), "hotlaunch: the game could not start: " + noBundle.substr(8) +
                                   "; the first problem of the launch: " +
                                   c.problems[0].substr(c.problems[0].find("] ") + 2));
    // Neither key may be printed, even where the message is about keys that differ: it names the
    // setting url.phpKey, not its value.
    EXPECT_EQ(r.err.find("server-key"), std::string::npos);
    EXPECT_EQ(r.err.find("app-key"), std::string::npos);
  }
}

}  // namespace
}  // namespace hotlaunch
