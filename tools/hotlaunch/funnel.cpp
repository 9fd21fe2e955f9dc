/*
 * Turns device counts per step id into an ordered funnel with shares, and writes funnels and whole
 * reports as terminal text or JSON. MakeFunnel is the common path: the report writers run it on
 * the whole selection's rows and again on the rows of each release, so shares are relative to the
 * group being shown. The table of step meanings gives the JSON writer its flag for each step.
 * Apart from that, user-given times are converted here into the UTC text that a filter holds.
 */
#include "tools/hotlaunch/funnel.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/server/request_kinds.h"

namespace hotlaunch::tools {

namespace {
using server::ReportStepEnum;

// MakeFunnel seeds these with 0 devices, so a step that nobody reached still appears in the
// output. Each also has a row in StepMeanings(), where its id is written as a number; change the
// two together.
constexpr std::pair<ReportStepEnum, const char*> kMilestones[] = {
    {ReportStepEnum::SDKInitSuccess, "SDKInitSuccess"},
    {ReportStepEnum::GetVersionSuccess, "GetVersionSuccess"},
    {ReportStepEnum::GetHotfixDLLVersionSuccess, "GetHotfixDLLVersionSuccess"},
    {ReportStepEnum::GetHotfixDLLManifestSuccess, "GetHotfixDLLManifestSuccess"},
    {ReportStepEnum::HotfixDLLVersionComparisonComplete, "HotfixDLLVersionComparisonComplete"},
    {ReportStepEnum::HotfixDLLStartComplete, "HotfixDLLStartComplete"},
};

// Events that are not milestones: named when reported, left out otherwise.
constexpr std::pair<ReportStepEnum, const char*> kEvents[] = {
    {ReportStepEnum::HotfixDLLRollBack, "HotfixDLLRollBack"},
};

// The id as the integer type of StepMeaning::stepId, for the rollback row of StepMeanings().
constexpr int64_t kRollBack = static_cast<int64_t>(ReportStepEnum::HotfixDLLRollBack);

// "-" stands for a share that could not be computed, which differs from "0.0%". A share of 2/3
// gives "66.7%", and one above 1 is printed as it is: 1.5 gives "150.0%".
std::string Percent(const std::optional<double>& share) {
  if (!share) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", *share * 100);
  return text;
}
}  // namespace

// The map is keyed by step id, so walking it gives the order the result promises. Seeding the
// milestones also means the result is never empty, even for no rows at all.
std::vector<FunnelStep> MakeFunnel(const std::vector<FunnelRow>& rows) {
  std::map<int64_t, FunnelStep> byId;
  for (const auto& [step, name] : kMilestones) {
    int64_t id = static_cast<int64_t>(step);
    byId[id] = {id, name, 0, std::nullopt};
  }
  for (const FunnelRow& row : rows) {
    // Stays empty for an id that is in neither table, which the writers show as "-" or as no name.
    std::string name;
    for (const auto& [event, eventName] : kEvents)
      if (static_cast<int64_t>(event) == row.stepId) name = eventName;
    // Inserts only an id that is not there yet. A milestone keeps its seeded entry and its name,
    // and the row then supplies just the count.
    auto [at, added] =
        byId.try_emplace(row.stepId, FunnelStep{row.stepId, std::move(name), 0, std::nullopt});
    // Set, not added: if two rows had the same step id, the later one's count would stand. The
    // rows are expected to hold each id once.
    at->second.devices = row.devices;
  }
  std::vector<FunnelStep> steps;
  for (auto& [id, step] : byId) steps.push_back(std::move(step));
  // The lowest id is the base of all shares. With 4 devices there and 3 at a later step, that
  // step's share is 0.75; with 0 there, the shares stay unset and nothing is divided by zero.
  const int64_t first = steps.front().devices;
  for (FunnelStep& step : steps)
    if (first > 0) step.share = static_cast<double>(step.devices) / static_cast<double>(first);
  return steps;
}

// The column widths are minimums. 34 is exactly the length of
// "HotfixDLLVersionComparisonComplete", so the milestone names keep the columns aligned; a longer
// name would push its line to the right.
std::string FunnelTable(const std::vector<FunnelStep>& steps) {
  std::string out;
  char line[160];
  std::snprintf(line, sizeof line, "%-6s  %-34s  %7s  %7s\n", "step", "name", "devices", "share");
  out += line;
  for (const FunnelStep& step : steps) {
    std::snprintf(line, sizeof line, "%-6lld  %-34s  %7lld  %7s\n",
                  static_cast<long long>(step.stepId), step.name.empty() ? "-" : step.name.c_str(),
                  static_cast<long long>(step.devices), Percent(step.share).c_str());
    out += line;
  }
  return out;
}

namespace {
// Each item carries the same five keys whatever the step, so a reader need not test for missing
// ones; an unknown name or share is an empty JsonValue.
platform::JsonArray StepsJson(const std::vector<FunnelStep>& steps) {
  platform::JsonArray list;
  for (const FunnelStep& step : steps) {
    platform::JsonValue item;
    item.Add("step", step.stepId);
    item.Add("name", step.name.empty() ? platform::JsonValue() : platform::JsonValue(step.name));
    item.Add("devices", step.devices);
    item.Add("share", step.share ? platform::JsonValue(*step.share) : platform::JsonValue());
    // Remains false for an id without a row in StepMeanings(), such as one the game code chose.
    bool always = false;
    for (const StepMeaning& m : StepMeanings())
      if (m.stepId == step.stepId) always = m.sentWhateverTheOutcome;
    item.Add("sentWhateverTheOutcome", always);
    list.push_back(std::move(item));
  }
  return list;
}

// Empty text means "not set" in a filter and "no release" in a release funnel, so it is written as
// an empty JsonValue and not as "".
platform::JsonValue TextOrNull(const std::string& text) {
  return text.empty() ? platform::JsonValue() : platform::JsonValue(text);
}
}  // namespace

std::string FunnelJson(const std::vector<FunnelStep>& steps) {
  platform::JsonValue root;
  root.Add("steps", StepsJson(steps));
  return platform::WriteJson(root) + "\n";
}

std::string FunnelReportJson(const FunnelReport& report) {
  platform::JsonValue root;
  root.Add("steps", StepsJson(MakeFunnel(report.rows)));
  platform::JsonValue filter;
  filter.Add("release", TextOrNull(report.filter.release));
  filter.Add("channel", TextOrNull(report.filter.channel));
  filter.Add("since", TextOrNull(report.filter.since));
  filter.Add("until", TextOrNull(report.filter.until));
  root.Add("filter", std::move(filter));
  platform::JsonArray releases;
  for (const ReleaseFunnel& r : report.byRelease) {
    platform::JsonValue item;
    item.Add("release", TextOrNull(r.release));
    item.Add("channel", r.channel);
    item.Add("steps", StepsJson(MakeFunnel(r.rows)));
    platform::JsonValue failed;
    failed.Add("devices", r.failedStartDevices);
    failed.Add("starts", r.failedStarts);
    item.Add("failedStarts", std::move(failed));
    platform::JsonValue rollbacks;
    rollbacks.Add("devices", r.rollbackDevices);
    item.Add("rollbacks", std::move(rollbacks));
    releases.push_back(std::move(item));
  }
  root.Add("releases", std::move(releases));
  return platform::WriteJson(root) + "\n";
}

std::string FunnelReportTable(const FunnelReport& report) {
  std::string out;
  // Without a filter the heading is left out. Each part brings its own leading space, so a release
  // and an end read "reports of release R until T".
  if (!report.filter.Empty()) {
    std::string what;
    if (!report.filter.release.empty()) what += " release " + report.filter.release;
    if (!report.filter.channel.empty()) what += " channel " + report.filter.channel;
    if (!report.filter.since.empty()) what += " from " + report.filter.since;
    if (!report.filter.until.empty()) what += " until " + report.filter.until;
    out += "reports of" + what + "\n";
  }
  out += FunnelTable(MakeFunnel(report.rows));
  for (const ReleaseFunnel& r : report.byRelease) {
    out += "\nrelease " +
           (r.release.empty() ? std::string("(none: the version file's answer)") : r.release) +
           ", channel " + r.channel + "\n";
    out += FunnelTable(MakeFunnel(r.rows));
    out += "failed starts: " + std::to_string(r.failedStartDevices) + " devices (" +
           std::to_string(r.failedStarts) +
           " starts); rolled back: " + std::to_string(r.rollbackDevices) + " devices\n";
  }
  return out;
}

// Built on the first call and kept for the rest of the program, so callers may hold the reference.
const std::vector<StepMeaning>& StepMeanings() {
  static const std::vector<StepMeaning> meanings = {
      {10000, "SDKInitSuccess", true,
       "a launch began: the native side's SDK is ready and the configuration is loaded"},
      {20000, "GetVersionSuccess", false,
       "the version server answered (any answer, a refusal too); missing when it could not be "
       "reached"},
      {20100, "GetHotfixDLLVersionSuccess", true,
       "the version check against the content host ended, also when the host could not be "
       "reached"},
      {20200, "GetHotfixDLLManifestSuccess", true,
       "the manifest fetch ended; sent only when the version changed, whether it was fetched "
       "or not"},
      {20300, "HotfixDLLVersionComparisonComplete", true,
       "the update pass ended, updated, failed or with nothing to do; the game start follows"},
      {20400, "HotfixDLLStartComplete", false,
       "the game's code modules loaded: the only step that says the game started"},
      {kRollBack, "HotfixDLLRollBack", false,
       "a release failed its starts too often and the one before it was put back"},
  };
  return meanings;
}

// gmtime_r fills the caller's own struct, so concurrent calls do not share a buffer. 1714564800
// gives "2024-05-01T12:00:00Z".
std::string UtcText(int64_t secondsSince1970) {
  std::time_t t = static_cast<std::time_t>(secondsSince1970);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Tries a span before `now` first and a calendar time second; text that fits neither ends in the
// exception.
std::string ParseFunnelTime(const std::string& text, int64_t now) {
  if (text.empty()) throw std::invalid_argument("a time is \"2h\", \"30m\" or a UTC time");
  const char unit = text.back();
  const std::string number = text.substr(0, text.size() - 1);
  // At most nine digits keep both std::stoll and the product with 86400 well inside 64 bits. A
  // lone "h" has no number and falls through to the calendar forms, which refuse it.
  if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
      number.size() < 10 && (unit == 's' || unit == 'm' || unit == 'h' || unit == 'd')) {
    const int64_t n = std::stoll(number);
    const int64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
    // With `now` at 2024-05-01T12:00:00Z, "2h" gives 2024-05-01T10:00:00Z.
    return UtcText(now - n * scale);
  }
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  char tail = 0;
  // The widths in the sscanf format are only maximums and it ignores what follows, so the length
  // is checked as well.
  const bool day = text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d", &y, &mo, &d) == 3;
  // The seventh conversion takes the character after the seconds, which must be the "Z": a time
  // without a zone is refused, not guessed.
  const bool full = text.size() == 20 &&
                    std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi,
                                &se, &tail) == 7 &&
                    tail == 'Z';
  if (!day && !full)
    throw std::invalid_argument("\"" + text +
                                "\" is no time: give a span before now (90s, 30m, 2h, 7d) or a "
                                "UTC time (2024-05-01 or 2024-05-01T12:00:00Z)");
  // tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  const std::time_t t = timegm(&tm);
  // timegm carries fields that are out of range: 2024-02-30 becomes 2024-03-01. Writing the result
  // back and comparing it with the input catches that, and also loose spellings sscanf lets
  // through, such as "2024-05- 1".
  if (UtcText(t) != (full ? text : text + "T00:00:00Z"))
    throw std::invalid_argument("\"" + text + "\" is no date of the calendar");
  return UtcText(t);
}

}  // namespace hotlaunch::tools
