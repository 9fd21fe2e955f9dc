#include "tools/hotlaunch/launch_report.h"

#include <cmath>

#include "hotlaunch/platform/json.h"

namespace hotlaunch::tools {

namespace {
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The whole number after `marker` in `text`; none when there is none.
std::optional<int64_t> NumberAfter(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  size_t i = at + marker.size();
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

platform::JsonValue OrNull(const std::optional<std::string>& text) {
  return text ? platform::JsonValue(*text) : platform::JsonValue(nullptr);
}
platform::JsonValue OrNull(const std::optional<int64_t>& number) {
  return number ? platform::JsonValue(*number) : platform::JsonValue(nullptr);
}
// Milliseconds to the microsecond, so that the figures read as the host's last line does.
platform::JsonValue Ms(double ms) {
  return platform::JsonValue(std::round(ms * 1000) / 1000);
}
}  // namespace

void LaunchProblems::Take(platform::LogLevel level, std::string_view text) {
  if (level == platform::LogLevel::Info) return;
  std::string line(text.substr(0, text.find('\n')));
  if (!first_) first_ = line;
  if (level == platform::LogLevel::Error && !error_) error_ = std::move(line);
}

std::string LaunchProblems::Cause() const {
  if (!first_) return "no error was logged";
  if (!error_ || *error_ == *first_) return *first_;
  return *error_ + "; the first problem of the launch: " + *first_;
}

std::string_view OutcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::NoChange:
      return "no change";
    case UpdateOutcome::Updated:
      return "updated";
    case UpdateOutcome::Failed:
      return "failed";
    case UpdateOutcome::RolledBack:
      return "rolled back";
    case UpdateOutcome::Refused:
      return "refused";
  }
  return "?";
}

// The launcher's own lines at its milestones; docs/commands.md names them.
void LaunchReport::Take(platform::LogLevel level, std::string_view text) {
  problems.Take(level, text);
  // The launch guard, before the pass: the previous release is back in place.
  if (StartsWith(text, "rolled back from version ")) rolledBack_ = true;
  // A signed build's checks, and a version this device rolled back and does not take again.
  if (StartsWith(text, "release check failed: ") ||
      text.find(" was rolled back on this device: it is not installed again") !=
          std::string_view::npos)
    refused_ = true;
  // The pass's three ends: nothing to do, the failure outcome, the new release recorded.
  if (text == "Update : Dll No Change !") passEnded_ = true;
  if (StartsWith(text, "下载异常 已下载")) failed_ = passEnded_ = true;
  if (StartsWith(text, "Write Ver.txt: ")) committed_ = passEnded_ = true;
  // A web shell's download names the version it fetches.
  if (StartsWith(text, "DownloadServer: ")) {
    const size_t at = text.find("updatever.version: (");
    if (at != std::string_view::npos) {
      std::string_view version = text.substr(at + 20);
      webVersion_ = std::string(version.substr(0, version.find(')')));
      passEnded_ = true;
    }
  }
  // "File PATH DownSize : N", and " (patched from MD5 with R bytes)" when a patch made it:
  // then R bytes came over the wire.
  if (StartsWith(text, "File ") && text.find(" DownSize : ") != std::string_view::npos) {
    ++files;
    if (std::optional<int64_t> patch = NumberAfter(text, " with ");
        patch && text.find(" (patched from ") != std::string_view::npos) {
      ++patches;
      bytes += *patch;
    } else if (std::optional<int64_t> size = NumberAfter(text, " DownSize : ")) {
      bytes += *size;
    }
  }
}

UpdateOutcome LaunchReport::Outcome(const std::optional<std::string>& versionBefore,
                                    const std::optional<std::string>& versionAfter) const {
  if (rolledBack_) return UpdateOutcome::RolledBack;
  if (refused_) return UpdateOutcome::Refused;
  if (failed_) return UpdateOutcome::Failed;
  if (committed_ || versionBefore != versionAfter) return UpdateOutcome::Updated;
  return UpdateOutcome::NoChange;
}

std::string RunSummaryJson(const RunSummary& s) {
  platform::JsonValue out;
  out.Add("format", 1);
  out.Add("outcome", s.outcome ? platform::JsonValue(std::string(OutcomeName(*s.outcome)))
                               : platform::JsonValue(nullptr));
  platform::JsonValue release(nullptr);
  if (s.release) {
    release = platform::JsonValue();
    release.Add("version", *s.release);
    release.Add("serial", OrNull(s.serial));
  }
  out.Add("release", std::move(release));
  out.Add("gameStart", s.gameStart);
  platform::JsonValue fetched;
  fetched.Add("files", s.report ? s.report->files : 0);
  fetched.Add("bytes", s.report ? s.report->bytes : int64_t{0});
  fetched.Add("patches", s.report ? s.report->patches : 0);
  out.Add("fetched", std::move(fetched));
  out.Add("timeToGameMs", OrNull(s.timeToGameMs));
  out.Add("framesToGame", OrNull(s.framesToGame));
  platform::JsonValue frames;
  frames.Add("count", static_cast<int64_t>(s.frames));
  frames.Add("targetMs", Ms(s.targetMs));
  frames.Add("medianMs", Ms(s.medianMs));
  frames.Add("p99Ms", Ms(s.p99Ms));
  frames.Add("maxMs", Ms(s.maxMs));
  out.Add("frames", std::move(frames));
  out.Add("firstProblem", OrNull(s.report ? s.report->problems.First() : std::nullopt));
  out.Add("exitCode", s.exitCode);
  return platform::WriteJson(out) + "\n";
}

}  // namespace hotlaunch::tools
