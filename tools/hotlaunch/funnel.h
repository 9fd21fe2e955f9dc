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

// Every launch milestone (0 devices when none reached it) and every other step id of
// `rows`, ordered by step id.
std::vector<FunnelStep> MakeFunnel(const std::vector<FunnelRow>& rows);

// A header line and one aligned line per step: id, name, devices, share in percent.
std::string FunnelTable(const std::vector<FunnelStep>& steps);
// {"steps":[{"step":10000,"name":"SDKInitSuccess","devices":3,"share":1.0},…]}
std::string FunnelJson(const std::vector<FunnelStep>& steps);
// A self-contained page (inline SVG, no script, nothing fetched) that reloads itself
// every few seconds; `readAt` says when the table was read.
std::string FunnelPage(const std::vector<FunnelStep>& steps, const std::string& readAt);

}  // namespace hotlaunch::tools
