#pragma once
// `hotlaunch release`: the release table of the version server, steered from the command
// line: list, rollout, promote, halt, rollback. Each command changes the table in one
// transaction, bumps its epoch (so running servers reload it) and prints what it changed.
#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace hotlaunch::tools {

struct ReleaseCommandOptions {
  std::string db = "telemetry.sqlite";
  std::string content;  // the publish --out folder: its releases/ are registered from there
  bool json = false;
  std::string id;       // rollout, promote, halt: the release; rollback: the channel's new current
  std::string channel;  // rollout: the track's channel ("*" by default); promote, rollback
  std::string appVersions;  // the track's app version range; empty: every version
  std::optional<double> percent;
  std::optional<double> haltShare;  // percent
  int64_t haltMinDevices = 20;
  std::vector<std::string> signKeys;  // rollback of a signed release
  std::optional<double> expiresInDays;
  CLI::App* command = nullptr;
  CLI::App *list = nullptr, *rollout = nullptr, *promote = nullptr, *halt = nullptr,
           *rollback = nullptr;
};

void AddReleaseCommand(CLI::App& app, ReleaseCommandOptions& options);
int RunRelease(const ReleaseCommandOptions& options);

}  // namespace hotlaunch::tools
