#include "tools/hotlaunch/funnel.h"

#include <cstdio>
#include <map>
#include <utility>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/server/request_kinds.h"

namespace hotlaunch::tools {

namespace {
using server::ReportStepEnum;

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

std::string Percent(const std::optional<double>& share) {
  if (!share) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", *share * 100);
  return text;
}
}  // namespace

std::vector<FunnelStep> MakeFunnel(const std::vector<FunnelRow>& rows) {
  std::map<int64_t, FunnelStep> byId;
  for (const auto& [step, name] : kMilestones) {
    int64_t id = static_cast<int64_t>(step);
    byId[id] = {id, name, 0, std::nullopt};
  }
  for (const FunnelRow& row : rows) {
    std::string name;
    for (const auto& [event, eventName] : kEvents)
      if (static_cast<int64_t>(event) == row.stepId) name = eventName;
    auto [at, added] =
        byId.try_emplace(row.stepId, FunnelStep{row.stepId, std::move(name), 0, std::nullopt});
    at->second.devices = row.devices;
  }
  std::vector<FunnelStep> steps;
  for (auto& [id, step] : byId) steps.push_back(std::move(step));
  const int64_t first = steps.front().devices;
  for (FunnelStep& step : steps)
    if (first > 0) step.share = static_cast<double>(step.devices) / static_cast<double>(first);
  return steps;
}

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

std::string FunnelJson(const std::vector<FunnelStep>& steps) {
  platform::JsonArray list;
  for (const FunnelStep& step : steps) {
    platform::JsonValue item;
    item.Add("step", step.stepId);
    item.Add("name", step.name.empty() ? platform::JsonValue() : platform::JsonValue(step.name));
    item.Add("devices", step.devices);
    item.Add("share", step.share ? platform::JsonValue(*step.share) : platform::JsonValue());
    list.push_back(std::move(item));
  }
  platform::JsonValue root;
  root.Add("steps", std::move(list));
  return platform::WriteJson(root) + "\n";
}

}  // namespace hotlaunch::tools
