// A studio's first day: `hotlaunch init` and then the README's lines of the first project,
// run as they stand from an empty folder, reach the hand-over; and the tables of the two
// resources (docs/configuration.md) name exactly the members init fills in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/text_checks.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::Read;
using testsupport::RunCommand;
using testsupport::ShellQuote;

std::string Readme() {
  return Read(fs::path(HOTLAUNCH_SOURCE_DIR) / "README.md");
}
std::string ConfigurationPage() {
  return Read(fs::path(HOTLAUNCH_SOURCE_DIR) / "docs/configuration.md");
}

// The lines of the README's first project: the shell block after its marker.
std::vector<std::string> FirstProjectLines() {
  const std::string readme = Readme();
  size_t at = readme.find("<!-- first-project");
  if (at == std::string::npos) return {};
  at = readme.find("```sh\n", at);
  const size_t end = readme.find("```\n", at + 6);
  if (at == std::string::npos || end == std::string::npos) return {};
  std::vector<std::string> lines;
  std::istringstream block(readme.substr(at + 6, end - at - 6));
  for (std::string line; std::getline(block, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

TEST(FirstProjectTest, TheReadmesLinesFromAnEmptyFolderReachTheHandOver) {
  const std::vector<std::string> lines = FirstProjectLines();
  ASSERT_GE(lines.size(), 4u) << "the README's first-project block";
  ASSERT_EQ(lines[0].rfind("hotlaunch init ", 0), 0u) << lines[0];
  platform::testing::TempDir dir;
  fs::path cwd = dir.path();
  // The README's port, which may be taken here, becomes a free one everywhere.
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  std::unique_ptr<testsupport::BackgroundProcess> serve;
  testsupport::ProcessResult launch;
  for (std::string line : lines) {
    SCOPED_TRACE(line);
    ReplaceAll(line, "8470", port);
    if (line.rfind("cd ", 0) == 0) {
      cwd /= line.substr(3);
      continue;
    }
    ASSERT_EQ(line.rfind("hotlaunch ", 0), 0u) << "every other line runs the command";
    const bool background = line.size() > 2 && line.substr(line.size() - 2) == " &";
    if (background) line.resize(line.size() - 2);
    const bool run = line.rfind("hotlaunch run ", 0) == 0;
    // The README's launch runs until Ctrl-C; here it stops once the game has had time.
    std::string command = "env -C " + ShellQuote(cwd.string()) + " " +
                          ShellQuote(HOTLAUNCH_BINARY) + line.substr(9) +
                          (run ? " --frames 240" : "");
    if (background) {
      serve = std::make_unique<testsupport::BackgroundProcess>(
          command, (dir.path() / "serve.out").string(), (dir.path() / "serve.err").string());
      // Until it listens: its port answers the funnel page.
      for (int i = 0; i < 200; ++i) {
        if (RunCommand("curl -sf -o /dev/null http://127.0.0.1:" + port + "/funnel").exitCode == 0)
          break;
        ::usleep(25000);
      }
      continue;
    }
    testsupport::ProcessResult r = RunCommand(command);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    if (run) launch = r;
  }
  ASSERT_TRUE(serve) << "the README starts the dev servers";
  EXPECT_NE(launch.err.find("desktop host: the game took over"), std::string::npos) << launch.err;
  EXPECT_NE(launch.out.find("Sample game v1 | frame"), std::string::npos) << launch.out;
  // Nothing went wrong on the way: no warning, no error, the release was signed and taken.
  EXPECT_EQ(launch.err.find("[warning]"), std::string::npos) << launch.err;
  EXPECT_EQ(launch.err.find("[error]"), std::string::npos) << launch.err;
  EXPECT_NE(launch.err.find("signed releases only; trusted keys: "), std::string::npos);
  // The formal build reported its steps to the project's dev servers.
  serve->Stop();
  testsupport::ProcessResult funnel =
      RunCommand("cd " + ShellQuote(cwd.string()) + " && " + ShellQuote(HOTLAUNCH_BINARY) +
                 " serve --report --db telemetry.sqlite");
  EXPECT_NE(funnel.out.find("20400   HotfixDLLStartComplete                    1   100.0%"),
            std::string::npos)
      << funnel.out << funnel.err;
}

// The members a table documents: the first cells' backticked names of the table headed
// "member" after `heading` in docs/configuration.md.
std::set<std::string> DocumentedMembers(const std::string& heading) {
  const std::string page = ConfigurationPage();
  const size_t at = page.find(heading);
  if (at == std::string::npos) return {};
  const size_t end = page.find("\n#", at + heading.size());
  std::set<std::string> members;
  std::istringstream section(page.substr(at, end - at));
  bool inTable = false;
  for (std::string line; std::getline(section, line);) {
    if (line.rfind("| member |", 0) == 0) inTable = true;
    if (line.rfind("|", 0) != 0) inTable = false;
    if (!inTable || line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(2, line.find(" |", 2) - 2);
    for (size_t open = cell.find('`'); open != std::string::npos;) {
      const size_t close = cell.find('`', open + 1);
      members.insert(cell.substr(open + 1, close - open - 1));
      open = cell.find('`', close + 1);
    }
  }
  return members;
}

std::set<std::string> MembersOf(const platform::JsonValue& object, const std::string& prefix) {
  std::set<std::string> members;
  for (const auto& [name, value] : object.AsObject()) {
    members.insert(prefix + name);
    if (value.IsObject())
      for (const std::string& inner : MembersOf(value, prefix + name + ".")) members.insert(inner);
  }
  return members;
}

TEST(FirstProjectTest, InitFillsInEveryMemberTheConfigurationPageDocuments) {
  platform::testing::TempDir dir;
  testsupport::ProcessResult r =
      RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " init " + ShellQuote((dir.path() / "g").string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const fs::path formal = dir.path() / "g/resources/formal";
  const fs::path plain = dir.path() / "g/resources/plain";
  const platform::JsonValue config = platform::ParseJson(Read(formal / "config.json"));
  const platform::JsonValue record = platform::ParseJson(Read(formal / "GameVersion.json"));
  EXPECT_EQ(Read(plain / "config.json"), Read(formal / "config.json"));
  EXPECT_TRUE(platform::ParseJson(Read(plain / "GameVersion.json")).Find("FormalSdk")->IsBool());

  std::set<std::string> documented = DocumentedMembers("### The launcher configuration");
  ASSERT_TRUE(documented.count("center3") && documented.count("url.phpKey")) << "the table";
  // Without caFile a build trusts the system's certificates: a dev server needs no more.
  documented.erase("caFile");
  EXPECT_EQ(MembersOf(config, ""), documented);
  const std::set<std::string> recordMembers = DocumentedMembers("### The build version record");
  EXPECT_EQ(recordMembers.size(), 10u);
  EXPECT_EQ(MembersOf(record, ""), recordMembers);
  // The folder's name is the game's.
  EXPECT_EQ(record.Find("ProductID")->AsString(), "g");
  EXPECT_EQ(config.Find("game_code")->AsString(), "g");
}

TEST(FirstProjectTest, InitRefusesAFolderThatIsNotEmptyAndWritesNothing) {
  platform::testing::TempDir dir;
  const fs::path project = dir.path() / "taken";
  testsupport::Write(project / "notes.txt", "mine");
  testsupport::Write(dir.path() / "file", "a file");
  for (const fs::path& target : {project, dir.path() / "file"}) {
    testsupport::ProcessResult r =
        RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " init " + ShellQuote(target.string()));
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.err.find("hotlaunch init: nothing written: " + target.string()), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(project.string())).out, "notes.txt\n");
  EXPECT_EQ(Read(dir.path() / "file"), "a file");
  // Nothing of a staging folder is left beside them.
  EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir.path().string())).out, "file\ntaken\n");
  // An empty folder is taken.
  fs::create_directories(dir.path() / "empty");
  EXPECT_EQ(RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " init " +
                       ShellQuote((dir.path() / "empty").string()))
                .exitCode,
            0);
  EXPECT_TRUE(fs::exists(dir.path() / "empty/game/hotfix/GameMain.lua"));
}

}  // namespace
}  // namespace hotlaunch
