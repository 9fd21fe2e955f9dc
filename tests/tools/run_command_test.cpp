// The desktop host end to end: the hotlaunch binary run as a user would run it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/nginx.h"
#include "support/process.h"

namespace hotlaunch {
namespace {

using testsupport::RunCommand;
using testsupport::ShellQuote;

// Runs the built binary as a child process on throwaway resource and data directories, then judges
// it by its exit code, its two output streams and the files it leaves. SetUp seeds a minimal build
// record, a test may replace it or add a config or a script, and Run assembles the command line
// around both directories. The data directory is not made here, so its presence after a run tells
// whether the host wrote anything. State passes between two runs of one test only through these
// directories.
struct RunFixture : ::testing::Test {
  platform::testing::TempDir dir;
  std::filesystem::path resources = dir.path() / "resources";
  std::filesystem::path data = dir.path() / "data";

  void SetUp() override {
    std::filesystem::create_directories(resources);
    WriteResource(R"({"VersionCode":"1.0.0"})");
  }
  // Opening the stream truncates the file, so each call replaces the whole record. The temporary
  // stream closes at the end of the statement, which puts the text on disk before a child process
  // reads it.
  void WriteResource(const std::string& text) {
    std::ofstream(resources / "GameVersion.json", std::ios::binary) << text;
  }
  // `extra` goes into the shell command as it is, so callers quote their own paths. With the
  // default of 0 the frames run back to back; a test that depends on real time passes a rate.
  testsupport::ProcessResult Run(const std::string& extra, const std::string& fps = "0") {
    return RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " run --fps " + fps + " --data " +
                      ShellQuote(data.string()) + " --resources " + ShellQuote(resources.string()) +
                      " " + extra);
  }
};

// Trailing newlines are cut before the last break is looked for: "a\nb\n\n" becomes "a\nb" and
// gives "b". Without a newline rfind returns npos, and npos + 1 is 0, so the whole text comes
// back. Empty text, or newlines alone, gives an empty string by the same wrap.
std::string LastLine(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST_F(RunFixture, WaitsAtTenPercentWhenTheSdkNeverAnswers) {
  auto r = Run("--frames 60 --sdk-init never");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(LastLine(r.out), "启动中10%");
  // The last line alone would not show that the progress stood still on the way; the absence of
  // the next percent does.
  EXPECT_EQ(r.out.find("启动中11%"), std::string::npos);
  EXPECT_NE(r.err.find("[info] InitSDKManager"), std::string::npos);
  // Neither the success nor the failure callback may be logged, and both log lines carry this
  // word.
  EXPECT_EQ(r.err.find("vorlensdk"), std::string::npos);
  // The settings database is there although the launch never began, so its creation does not
  // depend on an SDK answer.
  EXPECT_TRUE(std::filesystem::exists(data / "settings.sqlite"));
}

// Without --frames nothing ends the wait: the host says once what it waits for and how to
// send it; SIGINT then ends the run with 130.
TEST_F(RunFixture, AWaitWithoutEndSaysWhatItWaitsForAndSigintEndsIt) {
  const char* modes[] = {"never", "fail"};
  // Each thread writes only the slot of its own index and the slots are read after the joins, so
  // no lock is needed.
  testsupport::ProcessResult runs[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)  // side by side: each waits a few seconds
    threads.emplace_back([&, i] {
      // `timeout` sends SIGINT after 4 seconds, and --preserve-status hands on the host's own exit
      // code where timeout would otherwise report 124. Each mode has its own data directory
      // because the two hosts run at the same time and would otherwise share one settings
      // database.
      runs[i] = RunCommand("timeout --preserve-status -s INT 4 " + ShellQuote(HOTLAUNCH_BINARY) +
                           " run --fps 30 --sdk-init " + modes[i] + " --data " +
                           ShellQuote((data / modes[i]).string()) + " --resources " +
                           ShellQuote(resources.string()));
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    const testsupport::ProcessResult& r = runs[i];
    // 130 is the shell convention for an interrupted program: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.exitCode, 130) << modes[i] << r.err;
    const std::string hint =
        "[warning] desktop host: the launch waits for OnSdkInitSuccess, which --sdk-init " +
        std::string(modes[i]) + " does not send";
    const size_t at = r.err.find(hint);
    ASSERT_NE(at, std::string::npos) << r.err;
    // The second search starts one character past the first match, so npos means that the hint was
    // given exactly once.
    EXPECT_EQ(r.err.find(hint, at + 1), std::string::npos) << "once";
    // Searching from the hint's position ties the advice to it: the same words earlier in the log
    // would not count.
    EXPECT_NE(r.err.find("run with --sdk-init success, or send it from a --native-script file "
                         "with a line 'at-frame N LoadDll OnSdkInitSuccess'",
                         at),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" frames (SIGINT)"), std::string::npos) << r.err;
  }
  // A run that ends by itself has nothing to say.
  auto r = Run("--frames 60 --sdk-init never");
  EXPECT_EQ(r.err.find("waits for OnSdkInitSuccess"), std::string::npos) << r.err;
}

// A version server that cannot be reached is one warning with the transport's reason.
TEST_F(RunFixture, AnUnreachableVersionServerIsOneWarning) {
  const int port = testsupport::FreeLoopbackPort();  // nobody listens there
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The two keys are unusual texts so that a search of the log cannot match one by chance.
  std::ofstream(resources / "config.json")
      << R"({"game_code":"x","center3":")" + address +
             R"(","url":{"phpKey":"unreached-php-5c2","reportKey":"unreached-report-9d4"}})";
  // Paced: the transport runs on a thread of its own, and 40 frames back to back after the
  // launch begins can end before a refused connection is told.
  auto r = Run("--frames 60", "60");
  // Without content the game start may fail within the 60 frames, which ends the run with 3. The
  // failed query alone must not give any other code.
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.err;
  const std::string warning = "[warning] version query failed: ";
  const size_t at = r.err.find(warning);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "once";
  EXPECT_NE(r.err.find("Couldn't connect to server", at), std::string::npos) << r.err;
  // The key from the config file must not turn up in what the host prints about the failed
  // request.
  EXPECT_EQ(r.err.find("unreached-php-5c2"), std::string::npos);
}

TEST_F(RunFixture, ScriptedNativeSideStartsTheLaunch) {
  // The flags are independent: "fail-then-success" sets both, because that run must log the
  // failure and the success.
  struct Case {
    const char* mode;
    bool fails, launches;
  };
  for (const Case& c : {Case{"success", false, true}, Case{"fail", true, false},
                        Case{"fail-then-success", true, true}}) {
    auto r = Run(std::string("--frames 60 --sdk-init ") + c.mode);
    // A launch here has no content, so its game start may fail (exit 3) before the last
    // frame; without a launch the run always ends cleanly.
    if (c.launches)
      ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 3) << c.mode << r.err;
    else
      ASSERT_EQ(r.exitCode, 0) << c.mode << r.err;
    // Comparing "was found" with the expected flag checks both directions in one line: the text
    // must be there when the flag is true and absent when it is false.
    EXPECT_EQ(r.err.find("[info] vorlensdk onSdkInitFail") != std::string::npos, c.fails) << c.mode;
    EXPECT_EQ(r.err.find("[info] vorlensdk OnSdkInitSuccess") != std::string::npos, c.launches)
        << c.mode;
    // This line stands for the launch itself, so a failed init without a later success must not
    // produce it.
    EXPECT_EQ(r.err.find("[info] GetVersion elapsed time: ") != std::string::npos, c.launches)
        << c.mode;
  }
}

// Each mistake a user can make in one line that names the file or option and what to do;
// a host that refuses to start leaves nothing in its data directory.
TEST_F(RunFixture, ErrorsSayWhatToDo) {
  namespace fs = std::filesystem;
  const std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  const std::string record = (resources / "GameVersion.json").string();
  const fs::path game = dir.path() / "game";
  // The sample game is copied because the steps below damage it, and the source tree has to stay
  // as it is for other tests.
  fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", game,
           fs::copy_options::recursive);
  const fs::path source = dir.path() / "source";
  fs::create_directories(source / "sub");
  // A comma in a file name and a .temp file in the game's content are planted here for the publish
  // at the end of the test.
  std::ofstream(source / "sub/a,b") << "x";
  std::ofstream(game / "content/left.temp") << "x";
  // The first line of this script is valid and the second is not, so the ":2:" in the expected
  // message shows that the right line is named.
  const fs::path script = dir.path() / "native.txt";
  std::ofstream(script)
      << "at-frame 5 B_SDKManager OnLogin {}\nat-frame soon B_SDKManager OnLogin\n";
  const std::string publish =
      binary + " publish --out " + ShellQuote((dir.path() / "out").string());
  // `what` only labels a failing case in the trace, and every text in `says` must appear in the
  // error output.
  struct Case {
    std::string what;
    std::string versionRecord;  // written before the command; "" removes it
    std::string command;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"a malformed version record: its file and the position",
       "{\n  \"FormalSdk\": tru }",
       "run --fps 0 --frames 5",
       {"hotlaunch: cannot start: built-in resource \"GameVersion\" is not a build version "
        "record: " +
        record + ": not JSON: line 2, column 19: syntax error while parsing value"}},
      {"a wrong member: its file and the member",
       "{\"FormalSdk\": 1}",
       "run --fps 0 --frames 5",
       {"is not a build version record: " + record +
        ": member \"FormalSdk\" must be true or false"}},
      {"a missing version record: where it was looked for",
       "",
       "run --fps 0 --frames 5",
       {"hotlaunch: cannot start: built-in resource \"GameVersion\" is missing (expected " +
        record + ")"}},
      {"no Java VM",
       R"({"VersionCode":"1.0.0"})",
       "run --fps 0 --frames 5 --sdk android",
       {"hotlaunch: cannot start the Java VM: "}},
      {"--frames 0", R"({})", "run --frames 0", {"--frames: at least 1"}},
      {"a package directory that is not there",
       R"({})",
       "run --frames 5 --package /nonexistent",
       {"--package: Directory does not exist: /nonexistent"}},
      {"a bad line of the native script: its file and line",
       R"({})",
       "run --frames 5 --native-script " + ShellQuote(script.string()),
       {"hotlaunch: " + script.string() + ":2: the frame must be a whole number from 1"}},
      {"publish with neither --game nor --source",
       R"({})",
       "publish",
       {"nothing to publish: give --game DIR (a game tree), --source DIR (content files) or both"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a data directory; one left by an earlier case would make the check
    // at the end of the loop fail for the wrong case.
    fs::remove_all(data);
    if (c.versionRecord.empty())
      fs::remove(resources / "GameVersion.json");
    else
      WriteResource(c.versionRecord);
    // rfind with position 0 is a starts-with test. For a publish case the 7 letters of "publish"
    // are cut off and the rest is appended to the prepared command, which already has --out. The
    // other cases get a JAVA_HOME that does not exist, so the Java case fails the same way on a
    // machine that has a JDK.
    const std::string command = c.command.rfind("publish", 0) == 0
                                    ? publish + c.command.substr(7)
                                    : "JAVA_HOME=" + ShellQuote((dir.path() / "no-jdk").string()) +
                                          " " + binary + " " + c.command + " --data " +
                                          ShellQuote(data.string()) + " --resources " +
                                          ShellQuote(resources.string());
    auto r = RunCommand(command);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string& text : c.says) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    // The prefix of the JSON library's exception texts must not reach the user; the message is the
    // host's own.
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
    EXPECT_LT(r.err.size(), 400u) << "one or two short lines";
    EXPECT_FALSE(fs::exists(data)) << "nothing made in the data directory";
  }

  // Publish: templates as the launch reads them, and every refused path named from the
  // directory given on the command line.
  std::ofstream(game / "base/Game.prefab") << R"({"name": "Game", "components": [{"class": 1}]})";
  // One run meets a bad template, a bad file name and a reserved suffix, spread over both input
  // trees. The loop below expects all of them in its output, so publish has to collect its
  // complaints and may not stop at the first.
  auto r = RunCommand(publish + " --game " + ShellQuote(game.string()) + " --source " +
                      ShellQuote(source.string()));
  EXPECT_EQ(r.exitCode, 2);
  for (const std::string& line :
       {std::string("hotlaunch publish: nothing published:"),
        game.string() + "/base/Game.prefab: a component of Game names no class",
        source.string() + "/sub/a,b: commas and apostrophes cannot stand in a manifest line",
        game.string() + "/content/left.temp: the launcher and publish use this suffix"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  // A refused publish must not even create its output directory. The publish case in the table
  // names the same directory, so this covers that run too.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST_F(RunFixture, DamagedSettingsFileIsNamedAndKept) {
  // The fixture leaves this directory out, and the stream below would fail to open a file in a
  // directory that is not there.
  std::filesystem::create_directories(data);
  const auto file = data / "settings.sqlite";
  std::ofstream(file, std::ios::binary) << "this is not a database at all, not even close......";
  auto size = std::filesystem::file_size(file);
  auto r = Run("--frames 5");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("hotlaunch: settings database " + file.string()), std::string::npos)
      << r.err;
  // An unchanged size shows that the host did not put a fresh database in place of the damaged
  // file or empty it.
  EXPECT_EQ(std::filesystem::file_size(file), size);
}

TEST_F(RunFixture, SettingsLockedByAnotherProcessAreReportedAsLocked) {
  // This run creates the settings database, so the lock below is taken on a file the host itself
  // has made.
  ASSERT_EQ(Run("--frames 1 --sdk-init never").exitCode, 0);
  const std::string file = (data / "settings.sqlite").string();
  sqlite3* other = nullptr;  // this test's own process holds the lock
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // EXCLUSIVE takes the lock at once. A plain BEGIN is deferred and would lock nothing until the
  // first statement that touches the database.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = Run("--frames 5 --sdk-init never");
  // The lock is released only after the host has ended, so it meets the lock at whatever point it
  // opens the file.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("hotlaunch: settings database " + file + " is locked by another process"),
            std::string::npos)
      << r.err;
  // A lock passes and damage does not, so the two must not share a message.
  EXPECT_EQ(r.err.find("not a settings database"), std::string::npos) << r.err;
}

// These are an unknown word, a negative rate and a zero count. Zero is refused for --frames only;
// as a rate it is what most runs here use.
TEST_F(RunFixture, BadOptionsAreRefused) {
  for (const char* extra : {"--sdk-init sometimes", "--fps -1", "--frames 0"}) {
    auto r = Run(extra);
    EXPECT_NE(r.exitCode, 0) << extra;
    EXPECT_FALSE(r.err.empty()) << extra;
  }
}

}  // namespace
}  // namespace hotlaunch

namespace hotlaunch {
namespace {

TEST(HotlaunchCommandTest, VersionAndEachCommandsExitCodesAreInItsHelp) {
  const std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  auto version = RunCommand(binary + " --version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "hotlaunch " HOTLAUNCH_VERSION "\n");
  auto help = RunCommand(binary + " --help");
  EXPECT_EQ(help.exitCode, 0);
  // rfind with position 0 can match only at the start, so the help has to open with the name and
  // version.
  EXPECT_EQ(help.out.rfind("hotlaunch " HOTLAUNCH_VERSION ": ", 0), 0u) << help.out;
  struct Case {
    const char* command;
    std::vector<std::string> codes;
  };
  // The spaces belong to the expected text. The codes of "run" are padded to the three digits of
  // 130, those of the other commands to one digit.
  for (const Case& c : {Case{"run",
                             {"  0    the app quit", "  2    bad options", "  3    the game",
                              "  130  interrupted by SIGINT"}},
                        Case{"publish", {"  0  published", "  2  bad options"}},
                        Case{"keygen", {"  0  the key pair is written", "  2  bad options"}},
                        Case{"serve", {"  0  stopped by SIGINT or SIGTERM", "  2  bad options"}}}) {
    auto r = RunCommand(binary + " " + c.command + " --help");
    EXPECT_EQ(r.exitCode, 0) << c.command;
    const size_t at = r.out.find("\nExit codes:\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The leading newline pins each code to the start of a line. The first code finds its newline
    // at the end of the heading, which is why the search may start at the heading itself.
    for (const std::string& code : c.codes)
      EXPECT_NE(r.out.find("\n" + code, at), std::string::npos) << code << "\n" << r.out;
    // A mistake in the options is the code the help gives for it.
    auto bad = RunCommand(binary + " " + c.command + " --no-such-option");
    EXPECT_EQ(bad.exitCode, 2) << c.command << bad.err;
    EXPECT_NE(bad.err.find("Run with --help for more information."), std::string::npos) << bad.err;
  }
}

TEST_F(RunFixture, NativeScriptIsReplayedAndItsQuitEndsTheApp) {
  const auto script = dir.path() / "native.txt";
  // No launch: a launch without content may fail its game start before frame 30, and the
  // exit code would then say so.
  std::ofstream(script) << "# answers of a scripted native side\n"
                           "at-frame 25 Nobody Ping x\n"
                           "\n"
                           "at-frame 30 B_SDKManager onSDKQuitGame bye\n";
  // The frame limit is far beyond the script's last line, so stopping after 30 frames can only
  // come from the scripted quit. The comment and the blank line in the script must be skipped, and
  // the message to an unknown object may warn but not end the run.
  auto r = Run("--frames 100000 --sdk-init never --native-script " + ShellQuote(script.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[warning] SendMessage: no object \"Nobody\" for method \"Ping\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[info] desktop host: stopped after 30 frames (the app quit)"),
            std::string::npos)
      << r.err;
}

TEST_F(RunFixture, SuccessOnTheFirstFrameStartsTheLaunchAfterTheFirstFrameStep) {
  const auto script = dir.path() / "native.txt";
  std::ofstream(script) << "at-frame 1 LoadDll OnSdkInitSuccess\n";
  auto r = Run("--frames 60 --sdk-init never --native-script " + ShellQuote(script.string()));
  // Without content the game start may fail within the frames (exit 3); the sanitizers'
  // abort is neither.
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.exitCode << r.err;
  // This is the wording of the undefined behaviour sanitizer, which by default prints its report
  // and lets the program go on, so the exit code alone would not show it.
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  const size_t firstFrame = r.err.find("[info] 非SDK 直接继续");
  ASSERT_NE(firstFrame, std::string::npos) << r.err;
  const size_t launch = r.err.find("[info] GetVersion elapsed time: ");
  ASSERT_NE(launch, std::string::npos) << r.err;
  // The success arrives on frame 1, yet the first frame's own step has to be logged before the
  // launch it sets off.
  EXPECT_LT(firstFrame, launch) << r.err;
  // A second elapsed-time line would mean that the launch ran twice.
  EXPECT_EQ(r.err.find("[info] GetVersion elapsed time: ", launch + 1), std::string::npos) << r.err;
  // The update pass starts on the wait list; under the sanitizers a missing one aborts here.
  EXPECT_NE(r.err.find("[info] 更新地址：", launch), std::string::npos) << r.err;
}

TEST_F(RunFixture, FocusLinesOfTheNativeScriptAreTheAppsFocus) {
  const auto script = dir.path() / "native.txt";
  std::ofstream(script) << "at-frame 3 focus-lost\nat-frame 5 focus-gained\n";
  // Eight frames are enough to reach both script lines, at frames 3 and 5.
  auto r = Run("--frames 8 --sdk-init never --native-script " + ShellQuote(script.string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const size_t lost = r.err.find("[info] native side: the app lost focus");
  ASSERT_NE(lost, std::string::npos) << r.err;
  // Searching from the first match makes the order part of the check: focus gained has to follow
  // focus lost.
  EXPECT_NE(r.err.find("[info] native side: the app gained focus", lost), std::string::npos)
      << r.err;
}

// The binary on a pseudo-terminal, as it runs in a terminal window: the terminal's focus
// reports are the app's focus, and the terminal is left as it was found.
TEST_F(RunFixture, TerminalFocusReportsBecomeTheAppsFocus) {
  // argv below keeps bare pointers into these strings, so they must be named locals that live
  // until execv has used them.
  const std::string binary = HOTLAUNCH_BINARY, dataDir = data.string(),
                    resourcesDir = resources.string();
  // The array ends with the null pointer execv requires and is built before the fork, so the child
  // has nothing to do but exec. 3600 frames at 60 a second last about a minute: long enough for
  // the steps below, yet the host still ends if the signal is never sent.
  std::vector<const char*> argv = {
      binary.c_str(), "run",           "--fps",       "60",
      "--frames",     "3600",          "--sdk-init",  "never",
      "--data",       dataDir.c_str(), "--resources", resourcesDir.c_str(),
      nullptr};
  int terminal = -1;
  // The child gets the terminal as its stdin, stdout and stderr, so progress output, log lines and
  // control sequences all arrive mixed through this one descriptor.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execv(argv[0], const_cast<char* const*>(argv.data()));
    // Reached only if execv failed. _exit skips the exit handlers and stream buffers inherited
    // from the test process, which a normal exit would run and flush a second time.
    _exit(127);
  }
  std::string seen;
  // Reads into `seen` until the text is there. What was read earlier stays in `seen` and counts,
  // so a text can be waited for only once; the four texts below all differ. Returns false after 20
  // seconds, or when the terminal delivers no more because the child has ended.
  auto readUntil = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{terminal, POLLIN, 0};
      // Waiting at most 100 ms at a time brings a silent host back to the deadline check. A
      // timeout and an interrupted poll are treated alike: try again.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  // Input is sent only after the host has asked for focus reports; anything earlier could arrive
  // before the terminal is set up for them.
  EXPECT_TRUE(readUntil("\x1b[?1004h")) << seen;  // reporting turned on
  ASSERT_EQ(write(terminal, "\x1b[O", 3), 3);
  EXPECT_TRUE(readUntil("[info] desktop host: the terminal lost focus")) << seen;
  // Five typed letters and the three bytes of the focus-gained report go out in one write, 8 in
  // all, so the host has to find the report behind ordinary input.
  ASSERT_EQ(write(terminal, "typed\x1b[I", 8), 8);
  EXPECT_TRUE(readUntil("[info] desktop host: the terminal gained focus")) << seen;
  kill(pid, SIGINT);
  // Reading goes on before waitpid because a child blocked on writing to a terminal nobody reads
  // would never exit.
  EXPECT_TRUE(readUntil("\x1b[?1004l")) << seen;  // and off again
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The host must catch the signal and exit by itself with 130. Death by the signal would make
  // WIFEXITED false and leave the terminal without its cleanup.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status << seen;
  EXPECT_EQ(seen.find("typed"), std::string::npos) << "input is not echoed while the host runs";
  // The settings belong to the terminal and outlive the child, so they can be read here as long as
  // this end is open. Line mode and echo are on in a new terminal, so both must be on again.
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_TRUE((after.c_lflag & ICANON) && (after.c_lflag & ECHO)) << "the terminal is put back";
  close(terminal);
}

TEST_F(RunFixture, BadNativeScriptLineIsNamed) {
  const auto script = dir.path() / "native.txt";
  std::ofstream(script)
      << "at-frame 5 B_SDKManager OnLogin {}\nat-frame soon B_SDKManager OnLogin\n";
  auto r = Run("--native-script " + ShellQuote(script.string()));
  // Code 2 is the one for mistakes in the command's input, here a word where the frame number
  // belongs.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find(script.string() + ":2: the frame must be a whole number from 1"),
            std::string::npos)
      << r.err;
}

TEST_F(RunFixture, AndroidWithoutAJavaVmIsOneClearLine) {
  // The build decides which message applies: without the Java bridge JAVA_HOME plays no part and
  // the message speaks of the build instead.
  if (!HOTLAUNCH_JAVA) {
    auto r = Run("--frames 5 --sdk android");
    EXPECT_EQ(r.exitCode, 2);
    // The whole error output is compared, so any further line would fail the test.
    EXPECT_EQ(r.err,
              "hotlaunch: cannot start the Java VM: this hotlaunch is built without the Java "
              "bridge (HOTLAUNCH_JAVA=OFF, or no JDK 17 where it was configured)\n");
    return;
  }
  // The command is written out here because Run begins with the binary, and the environment
  // assignment has to stand before it.
  auto r = RunCommand("JAVA_HOME=" + ShellQuote((dir.path() / "no-jdk").string()) + " " +
                      ShellQuote(HOTLAUNCH_BINARY) + " run --fps 0 --frames 5 --data " +
                      ShellQuote(data.string()) + " --resources " + ShellQuote(resources.string()) +
                      " --sdk android");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "hotlaunch: cannot start the Java VM: no " + (dir.path() / "no-jdk").string() +
                       "/lib/server/libjvm.so (JAVA_HOME=" + (dir.path() / "no-jdk").string() +
                       " is not a JDK 17 or later)\n");
}

TEST_F(RunFixture, DeviceProfileMistakesAreNamed) {
  const auto profile = dir.path() / "phone.json";
  struct Case {
    std::string json;
    const char* message;
  };
  // The leading zero and the 5000 added ones make 5001 values in a small file, above the limit of
  // 4096, so it is the count that gets refused.
  std::string manyZeros = "{\"imei\": [0";
  for (int i = 0; i < 5000; ++i) manyZeros += ",0";
  // Each message starts with the path of the offending member where there is one. 1e999 and 1e400
  // lie beyond the largest double, about 1.8e308, and must be reported as overflow instead of
  // becoming infinity. The million open brackets are never closed: the depth limit has to stop the
  // parser long before the end of the text.
  const Case cases[] = {
      {R"({"imei": ["1", "2", "3"]})", "imei: expected an array of two slots"},
      {R"({"imei": [7]})", "imei[0]: expected a text, null or {\"error\": \"text\"}"},
      {R"({"androidID": "x"})", "unknown member \"androidID\""},
      {R"({"batteryLevel": 1.5})", "batteryLevel: expected a number from 0 to 1, or -1"},
      {R"({"answers": {"Pay": {"text": "x", "afterFrames": -1}}})",
       "answers.Pay.afterFrames: expected a whole number from 0 to 1000000"},
      {R"({"answers": {"Buy": {}}})", "unknown method \"Buy\""},
      {R"([1])", "expected a JSON object"},
      {R"({"imei": )", "imei: not JSON: "},
      {R"({"batteryLevel": 1e999})", "batteryLevel: number overflow parsing '1e999'"},
      {R"({"answers": {"Pay": {"afterFrames": 1e400}}})",
       "answers.Pay.afterFrames: number overflow parsing '1e400'"},
      {R"({"answers": {"Pay": )" + std::string(1u << 20, '['),
       "answers.Pay: JSON nested deeper than 16 levels"},
      {manyZeros + "]}", "imei: more than 4096 JSON values"},
      {R"({"freeDiskSpace": -1})", "freeDiskSpace: expected a whole number of bytes, 0 or more"},
      {R"({"freeDiskSpace": 2.5})", "freeDiskSpace: expected a whole number of bytes, 0 or more"},
  };
  for (const Case& c : cases) {
    std::ofstream(profile, std::ios::binary) << c.json;
    // The same result is expected whether or not the build has the Java bridge, so the profile
    // must be checked before a Java VM is started.
    auto r = Run("--frames 5 --sdk android --device " + ShellQuote(profile.string()));
    EXPECT_EQ(r.exitCode, 2) << c.json;
    EXPECT_NE(r.err.find("hotlaunch: device profile " + profile.string() + ": "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.json << "\n" << r.err;
  }
  // An empty object is a valid profile, so what is refused here is the option without --sdk
  // android and not the file.
  std::ofstream(profile, std::ios::binary) << "{}";
  auto r = Run("--frames 5 --device " + ShellQuote(profile.string()));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("hotlaunch: --device needs --sdk android"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hotlaunch
