#pragma once
// `hotlaunch keygen`: the key pair a studio signs its releases with.
#include <CLI/CLI.hpp>

#include <string>

namespace hotlaunch::tools {

struct KeygenOptions {
  std::string outDir;
  CLI::App* command = nullptr;
};

// The files keygen writes in its directory.
inline constexpr const char* kPrivateKeyFile = "release-private.pem";
inline constexpr const char* kPublicKeyFile = "release-public.pem";

void AddKeygenCommand(CLI::App& app, KeygenOptions& options);
int RunKeygen(const KeygenOptions& options);

}  // namespace hotlaunch::tools
