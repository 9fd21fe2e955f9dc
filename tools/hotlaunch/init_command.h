#pragma once
// `hotlaunch init`: a new project that publishes, serves and launches as it is: the sample
// game, the build records of a formal and a plain build, their launcher configuration with
// every member filled in, and the key pair that signs its releases.
#include <CLI/CLI.hpp>

#include <string>

namespace hotlaunch::tools {

struct InitOptions {
  std::string dir;
  int port = 8470;  // where the project's dev servers listen (hotlaunch serve --port)
  CLI::App* command = nullptr;
};

void AddInitCommand(CLI::App& app, InitOptions& options);
int RunInit(const InitOptions& options);

}  // namespace hotlaunch::tools
