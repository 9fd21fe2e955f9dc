/*
 * Keeps one start record in storage that outlives the process, and acts on it at three points of a
 * launch. BeforeUpdate judges the count that earlier launches left and may put the previous
 * release back. BeforeGameStart then raises the failed count and arms the guard, and MarkHealthy
 * clears that count and may drop the backup. A rollbackAfterFailedStarts of zero or less turns off
 * the first two, and so the third, which does nothing unarmed. Standard exceptions from the
 * storage work are logged here, so they do not stop the launch.
 */
#include "hotlaunch/launcher/launch_guard.h"

#include <algorithm>
#include <charconv>

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/b_php_manager.h"
#include "hotlaunch/update/rollback.h"
#include "hotlaunch/update/update_pass.h"

namespace hotlaunch::launcher {

using platform::LogError;
using platform::LogInfo;
using platform::LogWarning;
using update::ReleaseBackup;
using update::StateFiles;

namespace {
constexpr int kMaxCount = 1000;

// Looks at the configuration pointer on each call, so default values apply only while none is set.
const server::URLConfig& Config() {
  static const server::URLConfig defaults;
  return server::B_PhpManager::config ? *server::B_PhpManager::config : defaults;
}

StateFiles Storage() {
  return StateFiles(platform::Engine::Current().GetFileSystem(),
                    update::UpdatePass::UpdatePath.value_or(""));
}

std::optional<std::string> RecordedVersion(StateFiles& storage) {
  std::optional<std::string> text = storage.Read(update::UpdatePass::kLocalVerName);
  if (!text || text->empty()) return std::nullopt;
  // Only the first line counts: "1.4\r\nabc" gives "1.4", and text without a line break is taken
  // whole.
  return text->substr(0, text->find_first_of("\r\n"));
}

std::string Named(const std::optional<std::string>& version) {
  return version ? "\"" + *version + "\"" : "(none recorded)";
}

// The whole text must be a number: "12x", "" and a value too large for int give 0. Numbers outside
// the range are clamped, so "-3" gives 0 and "5000" gives 1000.
int Count(std::string_view text) {
  int n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  return error == std::errc() && end == text.data() + text.size() ? std::clamp(n, 0, kMaxCount) : 0;
}
}  // namespace

std::optional<LaunchGuard::State> LaunchGuard::Read(StateFiles storage) {
  std::optional<std::string> text = storage.Read(kStartName);
  if (!text) return std::nullopt;
  State state;
  bool named = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    // A last line without its line feed is ignored, so Write ends each line with one.
    if (lf == std::string_view::npos) break;
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line == "version-none") {
      named = true;
    } else if (line.rfind("version ", 0) == 0) {
      state.version = std::string(line.substr(8));
      named = true;
    } else if (line.rfind("failed ", 0) == 0) {
      state.failedStarts = Count(line.substr(7));
    } else if (line.rfind("healthy ", 0) == 0) {
      state.healthyStarts = Count(line.substr(8));
    }
  }
  // Counts mean nothing without the release they belong to, so a text with no version line is
  // treated as no record.
  if (!named) return std::nullopt;
  return state;
}

void LaunchGuard::Write(StateFiles storage, const State& state) {
  std::string text = state.version ? "version " + *state.version + "\n" : "version-none\n";
  text += "failed " + std::to_string(state.failedStarts) + "\n";
  text += "healthy " + std::to_string(state.healthyStarts) + "\n";
  storage.Write(kStartName, text);
}

void LaunchGuard::BeforeUpdate() {
  const int allowed = Config().rollbackAfterFailedStarts;
  if (allowed <= 0) return;
  try {
    StateFiles storage = Storage();
    const std::optional<std::string> current = RecordedVersion(storage);
    const std::optional<State> state = Read(storage);
    // Failures count only against the release they were recorded for. With a limit of 3, a count
    // of 2 returns here and 3 goes on.
    if (!state || state->version != current || state->failedStarts < allowed) return;
    ReleaseBackup backup(storage);
    if (!current || !backup.HoldsReleaseBefore(current)) {
      LogWarning("version " + Named(current) + " failed " + std::to_string(state->failedStarts) +
                 " starts in a row, and no earlier release is kept to go back to");
      return;
    }
    LogWarning("version " + Named(current) + " failed " + std::to_string(state->failedStarts) +
               " starts in a row: rolling back to the release before it");
    // First, so that a crash part way cannot bring the bad version back.
    update::RolledBackVersions(storage).Add(*current);
    // The record is rewritten only after this returns; if it throws, the old failed count stays.
    ReleaseBackup::Restored restored = backup.Restore();
    for (const std::string& path : restored.notVouched)
      LogWarning("rollback: the earlier copy of " + path +
                 " was not kept; it is fetched again by the next update");
    // The release put back had proven itself; nothing of it needs keeping.
    Write(storage, {restored.version, 0, kHealthyStartsToLetGo});
    LogWarning("rolled back from version " + Named(current) + " to " + Named(restored.version) +
               ": " + std::to_string(restored.filesPutBack) + " file(s) put back");
    server::B_PhpApi::ReportStep(server::ReportStepEnum::HotfixDLLRollBack);
  } catch (const std::exception& e) {
    LogError(std::string("rollback: ") + e.what());
  }
}

void LaunchGuard::BeforeGameStart() {
  if (Config().rollbackAfterFailedStarts <= 0) return;
  try {
    StateFiles storage = Storage();
    const std::optional<std::string> current = RecordedVersion(storage);
    State state = Read(storage).value_or(State{});
    // Another version starts from zero: a record of "1.0" with 2 failures, when storage holds
    // "1.1", becomes "1.1" with 0, then 1 below.
    if (state.version != current || !Read(storage)) state = State{current, 0, 0};
    state.failedStarts = std::min(state.failedStarts + 1, kMaxCount);
    Write(storage, state);
    // Reached only when the record was written; otherwise MarkHealthy leaves storage alone.
    armed_ = true;
  } catch (const std::exception& e) {
    LogError(std::string("start record: ") + e.what());
  }
}

void LaunchGuard::OnHandOver() {
  if (Config().healthyMark == "handover") MarkHealthy();
}

void LaunchGuard::MarkHealthy() {
  if (!armed_ || healthy_) return;
  // Set before the storage work, so a second mark in this launch is ignored even if that work
  // fails.
  healthy_ = true;
  try {
    StateFiles storage = Storage();
    State state = Read(storage).value_or(State{RecordedVersion(storage), 0, 0});
    state.failedStarts = 0;
    state.healthyStarts = std::min(state.healthyStarts + 1, kMaxCount);
    Write(storage, state);
    LogInfo("the start of version " + Named(state.version) + " is healthy");
    ReleaseBackup backup(storage);
    // A new release passes at its second healthy start. One put back by a rollback begins at 2, so
    // its first healthy start makes 3 and passes too.
    if (state.healthyStarts >= kHealthyStartsToLetGo && backup.HoldsReleaseBefore(state.version)) {
      LogInfo("version " + Named(state.version) + " started healthy " +
              std::to_string(state.healthyStarts) +
              " times: the files kept of the release before it are let go");
      // Freeing thousands of files takes seconds: the game's frames go on meanwhile where the
      // file system allows it. A discard cut short is finished by the next one.
      auto discard = [storage] {
        try {
          ReleaseBackup(storage).Discard();
        } catch (const std::exception&) {
        }
      };
      // The task holds its own copy of storage because it can outlast this call, and the member
      // keeps the task alive meanwhile.
      if (storage.files().SafeFromAnyThread())
        discarding_ = std::make_unique<platform::OffMainThread>(discard);
      else
        discard();
    }
  } catch (const std::exception& e) {
    LogError(std::string("start record: ") + e.what());
  }
}

}  // namespace hotlaunch::launcher
