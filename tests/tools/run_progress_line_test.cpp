// `hotlaunch run` during a long download: a content host that sends 1 MiB a second
// (nginx's limit_rate), and the progress the host shows beside the label — on a terminal
// as the status line, otherwise as a log line every few seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Write;

constexpr const char* kKeys = R"("url":{"phpKey":"paced-php-91","reportKey":"paced-report-27"})";
constexpr int kBigFileMiB = 5;

// The sample game with one large content file, behind a content host that paces it.
struct PacedDeployment {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  std::unique_ptr<testsupport::Nginx> nginx;
  std::unique_ptr<testsupport::BackgroundProcess> serve;

  void SetUp() {
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
             fs::copy_options::recursive);
    Write(root / "game/content/big.bin", std::string(size_t{kBigFileMiB} << 20, 'b'));
    auto published = RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " publish --quiet --game " +
                                ShellQuote((root / "game").string()) + " --out " +
                                ShellQuote((root / "content").string()));
    ASSERT_EQ(published.exitCode, 0) << published.err;
    nginx = std::make_unique<testsupport::Nginx>(root / "content", "limit_rate 1m;");
    Write(root / "keys.json", std::string("{") + kKeys + "}");
    Write(root / "version.json", R"({"resUrl":")" + nginx->Base() + R"("})");
    serve = std::make_unique<testsupport::BackgroundProcess>(
        ShellQuote(HOTLAUNCH_BINARY) + " serve --quiet --port 0 --port-file " +
            ShellQuote((root / "port").string()) + " --config " +
            ShellQuote((root / "keys.json").string()) + " --version-file " +
            ShellQuote((root / "version.json").string()) + " --db " +
            ShellQuote((root / "telemetry.sqlite").string()),
        (root / "serve.out").string(), (root / "serve.err").string());
    std::string port = testsupport::WaitForFile((root / "port").string(), 10);
    ASSERT_FALSE(port.empty());
    port.pop_back();
    const std::string base = "http://127.0.0.1:" + port + "/";
    Write(root / "res/GameVersion.json", R"({"VersionCode":"1.0.0","GameEnvType":1})");
    Write(root / "res/config.json",
          R"({"game_code":"paced","center3":")" + base + R"(",)" + kKeys + "}");
  }
  // No app package: every file is fetched, the large one for about five seconds.
  std::vector<std::string> Arguments(const std::string& data) const {
    return {HOTLAUNCH_BINARY, "run",
            "--fps",          "60",
            "--frames",       "480",
            "--data",         (root / data).string(),
            "--resources",    (root / "res").string()};
  }
};

// The bytes done of each "update: F/T files, DONE of TOTAL" in `text`, in order.
std::vector<double> BytesDone(const std::string& text) {
  static const std::regex update(R"(update: \d+/\d+ files, ([0-9.]+) (B|KiB|MiB) of)");
  std::vector<double> done;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), update);
       it != std::sregex_iterator(); ++it) {
    const std::string unit = (*it)[2];
    const double scale = unit == "MiB" ? 1 << 20 : unit == "KiB" ? 1 << 10 : 1;
    done.push_back(std::stod((*it)[1]) * scale);
  }
  return done;
}

// Runs the program on a pseudo-terminal of 120 columns until it exits; all it wrote.
std::string RunOnTerminal(const std::vector<std::string>& args, int& exitStatus) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{terminal, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // the program has gone: its side of the terminal is closed
    seen.append(buffer, static_cast<size_t>(n));
  }
  if (pid > 0) waitpid(pid, &exitStatus, 0);
  close(terminal);
  return seen;
}

TEST(RunProgressTest, APacedDownloadShowsGrowingProgressOnTheStatusLineAndInTheLog) {
  PacedDeployment d;
  ASSERT_NO_FATAL_FAILURE(d.SetUp());

  // Without a terminal, beside the one on a terminal (both fetch at the same pace).
  testsupport::ProcessResult piped;
  std::thread pipedRun([&] {
    std::string command;
    for (const std::string& a : d.Arguments("data-piped")) command += ShellQuote(a) + " ";
    piped = RunCommand(command);
  });
  int status = -1;
  const std::string screen = RunOnTerminal(d.Arguments("data-terminal"), status);
  pipedRun.join();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << screen;
  // The status line: the label and the progress beside it, redrawn as bytes arrive.
  std::vector<double> drawn = BytesDone(screen);
  ASSERT_GT(drawn.size(), 3u) << screen;
  EXPECT_NE(screen.find("启动中"), std::string::npos);
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(MiB/s, \d+ s left)"))) << screen;
  for (size_t i = 1; i < drawn.size(); ++i) EXPECT_GE(drawn[i], drawn[i - 1]) << i;
  // At least two figures of the large file part-way (past the small files, short of its
  // end): the line moved while the file was on its way, not only as files landed. (A loaded
  // machine may take the last megabytes in one burst between two redraws.)
  std::set<double> partWay;
  for (double bytes : drawn)
    if (bytes >= (1 << 19) && bytes < static_cast<double>(size_t{kBigFileMiB} << 20))
      partWay.insert(bytes);
  EXPECT_GE(partWay.size(), 2u) << screen;
  // Log lines never run into the status line: each starts a line of its own (after the
  // status line was cleared); the focus-report switches the host sends at start and at the
  // end of the run move nothing and are looked through.
  auto startsALine = [&](size_t at) {
    std::string before = screen.substr(0, at);
    for (const char* focusSwitch : {"\x1b[?1004h", "\x1b[?1004l"})
      if (before.ends_with(focusSwitch)) before.resize(before.size() - std::strlen(focusSwitch));
    return before.empty() || before.back() == '\n' || before.ends_with("\x1b[K");
  };
  for (const char* level : {"[info] ", "[warning] ", "[error] "})
    for (size_t at = screen.find(level); at != std::string::npos; at = screen.find(level, at + 1))
      EXPECT_TRUE(startsALine(at)) << screen.substr(at > 40 ? at - 40 : 0, 80);
  EXPECT_NE(screen.find("[info] File big.bin DownSize : " + std::to_string(kBigFileMiB << 20)),
            std::string::npos);

  // Piped: the label one line per change on stdout, the progress as log lines.
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out.find("update:"), std::string::npos) << "the progress is no label line";
  std::string logged;
  std::istringstream lines(piped.err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("[info] desktop host: update: ", 0) == 0) logged += line + "\n";
  std::vector<double> done = BytesDone(logged);
  ASSERT_GE(done.size(), 2u) << piped.err;
  for (size_t i = 1; i < done.size(); ++i) EXPECT_GT(done[i], done[i - 1]) << logged;
  EXPECT_NE(piped.err.find("[info] File big.bin DownSize"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace hotlaunch
