/*
 * Prepares a copy of the sample game and drives the hotlaunch binary on it through the shell,
 * returning exit code and output for the caller to check. Set-up comes first, since publishing
 * rewrites files inside the copied game.
 */
#include "support/sample_releases.h"

#include <chrono>
#include <thread>

#include "support/text_files.h"
#include "tools/hotlaunch/telemetry_store.h"

namespace hotlaunch::testsupport {

namespace fs = std::filesystem;

void SetUpSampleStudio(const fs::path& root, const std::string& phpKey,
                       const std::string& reportKey) {
  fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
           fs::copy_options::recursive);
  // The keys go into the JSON unescaped, so they must hold no quotes or backslashes.
  Write(root / "keys.json",
        R"({"url":{"phpKey":")" + phpKey + R"(","reportKey":")" + reportKey + "\"}}");
}

ProcessResult PublishSample(const std::string& binary, const fs::path& root, int gameVersion,
                            const std::string& extra, bool broken) {
  Write(root / "game/hotfix/YConfig.lua",
        "GameConfig = { title = 'Sample game', version = " + std::to_string(gameVersion) + " }\n");
  // The broken file is removed again for a good release, so that one can follow a broken one from
  // the same folder.
  if (broken)
    Write(root / "game/hotfix/yBroken.lua", "error('this release is broken')\n");
  else
    fs::remove(root / "game/hotfix/yBroken.lua");
  return RunCommand(binary + " publish --quiet --game " + ShellQuote((root / "game").string()) +
                    " --out " + ShellQuote((root / "content").string()) + " " + extra);
}

ProcessResult ReleaseCommand(const std::string& binary, const std::string& db, const fs::path& root,
                             const std::string& args) {
  ProcessResult run = RunCommand(binary + " release " + args + " --db " + ShellQuote(db) +
                                 " --content " + ShellQuote((root / "content").string()));
  // A change can land just after a check, so the wait covers a full interval plus 100 ms.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(tools::TelemetryStore::kTableCheckMs + 100));
  return run;
}

}  // namespace hotlaunch::testsupport
