#pragma once
// `hotlaunch publish`: the content pipeline.
#include <CLI/CLI.hpp>

#include "tools/hotlaunch/publish.h"

namespace hotlaunch::tools {

struct PublishCommandOptions {
  PublishOptions publish;
  bool quiet = false;
  bool json = false;  // what was published, as JSON on stdout
  CLI::App* command = nullptr;
};

void AddPublishCommand(CLI::App& app, PublishCommandOptions& options);
int RunPublish(const PublishCommandOptions& options);

}  // namespace hotlaunch::tools
