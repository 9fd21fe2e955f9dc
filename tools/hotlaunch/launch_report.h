#pragma once
// What a run of the desktop host tells a script: how the update went, which release
// started, what was fetched, how long the player waited. Gathered from what the launcher
// shows anyone (its log lines, its download progress, the version storage records), never
// from inside the update pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/platform/log.h"

namespace hotlaunch::tools {

// The first warning and the first error of a run, as the log wrote them: when the game
// does not start, the host's last line names them, since the error that ends the start (a
// bundle that is not there) is seldom the cause (a version query the server refused).
class LaunchProblems {
 public:
  void Take(platform::LogLevel level, std::string_view text);
  // "<first error>", followed by the first problem of the run when that came before it.
  std::string Cause() const;
  const std::optional<std::string>& First() const { return first_; }

 private:
  std::optional<std::string> first_, error_;
};

// How the update went, from the lines the launcher logs at its milestones.
enum class UpdateOutcome { NoChange, Updated, Failed, RolledBack, Refused };
std::string_view OutcomeName(UpdateOutcome outcome);  // "no change", "updated", …

class LaunchReport {
 public:
  // Every log entry of the run, as it is written.
  void Take(platform::LogLevel level, std::string_view text);

  // `versionBefore` and `versionAfter`: the release storage recorded before and after the
  // run ("ver.txt"; none when there was none).
  UpdateOutcome Outcome(const std::optional<std::string>& versionBefore,
                        const std::optional<std::string>& versionAfter) const;
  bool UpdatePassRan() const { return passEnded_; }
  const std::optional<std::string>& WebVersion() const { return webVersion_; }

  int files = 0;      // content files fetched (whole or by patch)
  int64_t bytes = 0;  // bytes on the wire for them
  int patches = 0;    // of them made from a patch
  LaunchProblems problems;

 private:
  bool rolledBack_ = false, refused_ = false, failed_ = false, committed_ = false;
  bool passEnded_ = false;
  std::optional<std::string> webVersion_;
};

// The run as one line of JSON (format 1, members as docs/commands.md lists them).
struct RunSummary {
  std::optional<UpdateOutcome> outcome;  // none when the launch never reached the update
  std::optional<std::string> release;    // the version text of the release that started
  std::optional<int64_t> serial;         // its signed statement's serial
  std::string gameStart;                 // "handed over", "failed", "running", "not started"
  const LaunchReport* report = nullptr;
  std::optional<int64_t> timeToGameMs, framesToGame;
  size_t frames = 0;
  double targetMs = 0, medianMs = 0, p99Ms = 0, maxMs = 0;
  int exitCode = 0;
};
std::string RunSummaryJson(const RunSummary& summary);

}  // namespace hotlaunch::tools
