#pragma once
// The launch funnel of the telemetry table: for each launch step, how many distinct devices
// reached it and their share of the devices at the first step; as a terminal table, as JSON
// for scripts and as an HTML page of bars.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hotlaunch::tools {

// One step id of the table and how many distinct devices reported it.
struct FunnelRow {
  int64_t stepId;
  int64_t devices;
};

struct FunnelStep {
  int64_t stepId;
  std::string name;  // the milestone's name; empty for a step id the game code chose
  int64_t devices;
  // devices / devices at the first step; none when no device reached the first step. More
  // than 1 when reports of the first step were lost.
  std::optional<double> share;
};

// What part of the table a funnel is read from: one release, one channel, a time window
// (UTC texts "YYYY-MM-DDTHH:MM:SSZ", the end not included); empty: all.
struct FunnelFilter {
  std::string release, channel, since, until;
  bool operator==(const FunnelFilter&) const = default;
  bool Empty() const {
    return release.empty() && channel.empty() && since.empty() && until.empty();
  }
};

// Reads "2h", "30m", "7d", "90s" (that long before `now`, seconds since 1970) or a UTC time
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SSZ" into the filter's form; std::invalid_argument says
// what is wrong.
std::string ParseFunnelTime(const std::string& text, int64_t now);
std::string UtcText(int64_t secondsSince1970);

// The funnel of one release on one channel, and how its starts went.
struct ReleaseFunnel {
  std::string release;  // empty: devices answered from the version file, no release
  std::string channel;
  std::vector<FunnelRow> rows;
  int64_t failedStartDevices = 0, failedStarts = 0, rollbackDevices = 0;
};

struct FunnelReport {
  FunnelFilter filter;
  std::vector<FunnelRow> rows;           // everything the filter selects
  std::vector<ReleaseFunnel> byRelease;  // per release and channel; empty before releases
};

// Every launch milestone (0 devices when none reached it) and every other step id of
// `rows`, ordered by step id.
std::vector<FunnelStep> MakeFunnel(const std::vector<FunnelRow>& rows);

// What a launch step means, and whether a launch sends it whatever the outcome of what it
// marks (so it counts devices that failed there too).
struct StepMeaning {
  int64_t stepId;
  const char* name;
  bool sentWhateverTheOutcome;
  const char* meaning;
};
const std::vector<StepMeaning>& StepMeanings();

// A header line and one aligned line per step: id, name, devices, share in percent.
std::string FunnelTable(const std::vector<FunnelStep>& steps);
// The whole report: the funnel of the selection, then one per release and channel with
// its failed starts and rollbacks.
std::string FunnelReportTable(const FunnelReport& report);
// {"steps":[{"step":10000,"name":"SDKInitSuccess","devices":3,"share":1.0,…},…]}
std::string FunnelJson(const std::vector<FunnelStep>& steps);
// {"steps":[…],"filter":{…},"releases":[{"release":…,"channel":…,"steps":[…],
//  "failedStarts":{"devices":…,"starts":…},"rollbacks":{"devices":…}},…]}
std::string FunnelReportJson(const FunnelReport& report);
// A self-contained page (inline SVG, no script, nothing fetched) that reloads itself
// every few seconds; `readAt` says when the table was read.
std::string FunnelPage(const std::vector<FunnelStep>& steps, const std::string& readAt);
// The report's funnels, what each step means, and `halts`: one line per halted release
// saying why.
std::string FunnelPage(const FunnelReport& report, const std::string& readAt,
                       const std::vector<std::string>& halts = {});

}  // namespace hotlaunch::tools
