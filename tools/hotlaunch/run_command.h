#pragma once
// `hotlaunch run`: one whole launch in the desktop host.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace hotlaunch::tools {

struct RunOptions {
  std::string dataDir;
  std::string packageDir;
  std::string resourcesDir;
  int fps = 60;
  // Content files the update pass fetches at once; none keeps the launcher's setting.
  std::optional<int> downloads;
  // Certificates to trust instead of the system's (a PEM file); over the configuration's.
  std::string caFile;
  bool http2PriorKnowledge = false;
  std::optional<uint64_t> frames;
  std::string sdkInit = "success";
  std::string sdk = "desktop";
  std::string nativeScript;
  bool web = false;
  std::string screen;  // "WxH"; empty keeps the host's default
  std::string dumpScene;
  std::string json;  // the launch's summary: a file, "-" for stdout, empty for none
  std::optional<std::string> expectVersion;
  std::string deviceFile;
  // The free space the storage reports, in bytes (a phone's, to stand in for one); none:
  // the disk's own. Over the device profile's freeDiskSpace.
  std::optional<int64_t> freeSpace;
  CLI::App* command = nullptr;
};

// Bad options, like a host that cannot start, end a command with this code.
inline constexpr int kBadOptionsExit = 2;

// The frames at which the scripted native side answers.
inline constexpr uint64_t kSdkAnswerFrame = 20;
inline constexpr uint64_t kSdkSecondAnswerFrame = 40;
// After a failed game start the host keeps running until the reports already started have
// gone out, retries included, at most this long; then it exits with this code.
inline constexpr int kFailureGraceSeconds = 10;
inline constexpr int kGameStartFailedExit = 3;
// A release other than --expect-version names started (or none did).
inline constexpr int kUnexpectedReleaseExit = 4;
// A run whose native side will not send OnSdkInitSuccess says so after this long.
inline constexpr int kWaitHintSeconds = 3;

void AddRunCommand(CLI::App& app, RunOptions& options);
// Runs when the run subcommand was given; the process exit code.
int Run(const RunOptions& options);

}  // namespace hotlaunch::tools
