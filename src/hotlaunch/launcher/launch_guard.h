#pragma once
// Crash detection around the game start, and the rollback of a release that keeps
// failing. Before the game starts, "rollback/start.txt" in storage records that a start of
// the release storage holds is under way; the healthy mark (the hand-over, or the game
// code's own LoadDll.MarkHealthy) records that it went well. A start that fails, or a
// process that ends in any way before the mark (a crash, SIGKILL), leaves the record
// counting it as failed. When the release has failed the configured number of starts in a
// row and the release before it is kept (update/rollback.h), the next launch puts that
// one back before its update pass, reports the rollback, and the bad version is not
// installed again. Once a release has started healthy twice, the files kept of the one
// before it are let go.
//
// The record is replaced in one step (written beside, synced, renamed), so a kill or a
// power loss at any moment leaves the old record or the new one.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/platform/off_main_thread.h"
#include "hotlaunch/update/state_files.h"

namespace hotlaunch::launcher {

class LaunchGuard {
 public:
  static constexpr std::string_view kStartName = "rollback/start.txt";
  // Healthy starts after which the previous release's files are let go.
  static constexpr int kHealthyStartsToLetGo = 2;

  // What the record says: the release last started, the starts of it in a row that did not
  // become healthy, and its healthy starts.
  struct State {
    std::optional<std::string> version;  // none: storage recorded no version
    int failedStarts = 0;
    int healthyStarts = 0;
  };
  // The record in `storage`; nothing when there is none or it cannot be read.
  static std::optional<State> Read(update::StateFiles storage);

  // Before the update pass: rolls back when the release in storage has failed too often.
  void BeforeUpdate();
  // Right before the game start: this start counts as failed until it is healthy.
  void BeforeGameStart();
  // The hand-over: the healthy mark, unless the game code gives its own.
  void OnHandOver();
  // The healthy mark; only the first of a launch counts.
  void MarkHealthy();

 private:
  static void Write(update::StateFiles storage, const State& state);

  bool armed_ = false;
  bool healthy_ = false;
  // The previous release's files being let go (joined when the guard goes).
  std::unique_ptr<platform::OffMainThread> discarding_;
};

}  // namespace hotlaunch::launcher
