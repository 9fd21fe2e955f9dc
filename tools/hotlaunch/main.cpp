// hotlaunch: the desktop host (run); the content pipeline and dev servers join it as
// further subcommands.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "tools/hotlaunch/run_command.h"

int main(int argc, char** argv) {
  CLI::App app{
      "hotlaunch: the launcher of a hot-updated game, its content pipeline and dev servers"};
  app.require_subcommand(1);
  hotlaunch::tools::RunOptions run;
  hotlaunch::tools::AddRunCommand(app, run);
  CLI11_PARSE(app, argc, argv);
  return hotlaunch::tools::Run(run);
}
