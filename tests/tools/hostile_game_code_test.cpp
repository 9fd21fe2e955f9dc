// The hotlaunch binary running game code that turns hostile once the game runs: a table
// that holds itself handed to the launcher, memory taken without end, a loop that never
// returns. The host must stay small, answer its signals and keep its settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::kSanitized;
using testsupport::Read;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Write;

// The sample game whose Update runs `lua` at its 30th frame, published with its app
// package; the launch needs no server (the version query fails at once).
struct Game {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  fs::path data = root / "data";
  fs::path err = root / "run.err";

  explicit Game(const std::string& lua, const std::string& config = "") {
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
             fs::copy_options::recursive);
    const fs::path main = root / "game/hotfix/GameMain.lua";
    std::string code = Read(main);
    const std::string at = "  self.frames = self.frames + 1\n";
    code.replace(code.find(at), at.size(), at + "  if self.frames == 30 then " + lua + " end\n");
    Write(main, code);
    auto published = RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " publish --quiet --game " +
                                ShellQuote((root / "game").string()) + " --out " +
                                ShellQuote((root / "content").string()) + " --app-package " +
                                ShellQuote((root / "package").string()));
    EXPECT_EQ(published.exitCode, 0) << published.err;
    Write(root / "res/GameVersion.json", R"({"VersionCode":"1.0.0","GameEnvType":1})");
    Write(root / "res/config.json",
          R"({"center3":"http://127.0.0.1:9/","url":{"phpKey":"k"})" + config + "}");
  }
  std::string Command(const std::string& extra = "") const {
    return ShellQuote(HOTLAUNCH_BINARY) + " run --fps 60 --data " + ShellQuote(data.string()) +
           " --package " + ShellQuote((root / "package").string()) + " --resources " +
           ShellQuote((root / "res").string()) + " " + extra;
  }
  // Waits up to `seconds` for `line` in the log; whether it came.
  bool WaitFor(const std::string& line, double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (Read(err).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The stored integer `key` in the host's settings file, or -1.
  int64_t StoredInt(const std::string& key) const {
    sqlite3* db = nullptr;
    int64_t value = -1;
    if (sqlite3_open_v2((data / "settings.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      const std::string sql = "SELECT * FROM settings WHERE key = ?";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW)
          value = std::stoll(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
        sqlite3_finalize(statement);
      }
    }
    sqlite3_close(db);
    return value;
  }
};

// Handed to an operation that takes a text, a table that holds itself three times is an
// error at once: the old conversion walked it to a depth of 16 first (12.6 s, 5.4 GB).
// Past the game code's ceiling an allocation is Lua's own error (the old host took 2.6 GB
// for this one).
TEST(HostileGameCodeTest, ConversionsAndMemoryStayBounded) {
  struct Case {
    const char* name;
    const char* lua;
    const char* config;
    const char* log;
  };
  const Case cases[] = {
      {"a table that holds itself",
       "local t = {} for i = 1, 3 do t[i] = t end "
       "print('answer: ' .. select(2, pcall(LoadDll.StorageSetString, 'k', t)))",
       "", "[info] answer: LoadDll.StorageSetString: argument 2 must be a text"},
      {"two GB of strings under a ceiling of 64 MiB",
       "local t = {} local ok, e = pcall(function() for i = 1, 2000000 do "
       "t[i] = string.rep('x', 1000) .. i end end) t = nil collectgarbage() "
       "print('answer: ' .. tostring(e))",
       R"(,"gameCodeMemoryMiB":64)", "[info] answer: not enough memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Game game(c.lua, c.config);
    testsupport::BackgroundProcess run(game.Command(), (game.root / "run.out").string(),
                                       game.err.string());
    EXPECT_TRUE(game.WaitFor("[info] answer: ", 60)) << Read(game.err);
    EXPECT_EQ(run.Stop(), 0);
    const std::string log = Read(game.err);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    // A plain launch holds about 20 MiB (three times that under the sanitizers, whose
    // quarantine also keeps up to 256 MiB of what game code freed); without its ceiling the
    // second case reaches gigabytes.
    EXPECT_LT(run.PeakRssKiB(), (kSanitized ? 512 : 250) * 1024) << log;
    std::printf("%s: peak %.1f MiB\n", c.name, static_cast<double>(run.PeakRssKiB()) / 1024);
  }
}

// A game that loops for ever, even inside pcall, ends on SIGTERM or SIGINT within 2 s with
// its settings saved; after 3 s one warning says where it is, and the lines of the stuck
// frame reach the log while it is stuck.
TEST(HostileGameCodeTest, AGameThatNeverReturnsStopsOnItsSignal) {
  struct Case {
    const char* name;
    const char* loop;
    int signal;
    int exitCode;
    const char* reason;
  };
  const Case cases[] = {
      {"a plain loop, SIGTERM", "while true do end", SIGTERM, 0, "(SIGTERM)"},
      {"a loop around pcall, SIGINT", "while true do pcall(function() while true do end end) end",
       SIGINT, 130, "(SIGINT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Game game(std::string("LoadDll.StorageSetInt('LoopedAt', 7) print('about to loop') ") + c.loop);
    testsupport::BackgroundProcess run(game.Command(), (game.root / "run.out").string(),
                                       game.err.string());
    ASSERT_TRUE(game.WaitFor("[warning] game code has run for 3 s without returning", 30))
        << Read(game.err);
    std::string log = Read(game.err);
    EXPECT_NE(log.find("[info] about to loop"), std::string::npos) << log;
    EXPECT_NE(log.find("[warning] \tGameMain:"), std::string::npos) << log;  // the traceback
    const auto signalled = std::chrono::steady_clock::now();
    kill(run.pid(), c.signal);
    const int exitCode = run.Wait(5);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_EQ(exitCode, c.exitCode) << Read(game.err);
    EXPECT_LT(seconds, 2.0);
    log = Read(game.err);
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("game code stopped: the host is stopping"), std::string::npos) << log;
    EXPECT_EQ(game.StoredInt("LoopedAt"), 7);
    std::printf("%s: stopped %.2f s after the signal\n", c.name, seconds);
  }
}

}  // namespace
}  // namespace hotlaunch
