#pragma once
// `hotlaunch serve`: the dev servers, or with --report the launch funnel of their table.
#include <CLI/CLI.hpp>

#include <string>

#include "tools/hotlaunch/dev_server.h"

namespace hotlaunch::tools {

struct ServeOptions {
  DevServerOptions server;
  std::string portFile;
  bool report = false;
  bool json = false;    // the report as JSON
  FunnelFilter filter;  // of the report; since and until as given
  CLI::App* command = nullptr;
};

void AddServeCommand(CLI::App& app, ServeOptions& options);
int Serve(const ServeOptions& options);

}  // namespace hotlaunch::tools
