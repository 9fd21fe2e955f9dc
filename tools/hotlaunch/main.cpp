// hotlaunch: the desktop host (run), the content pipeline (publish), the dev servers (serve).
#include <CLI/CLI.hpp>

#include "tools/hotlaunch/publish_command.h"
#include "tools/hotlaunch/run_command.h"
#include "tools/hotlaunch/serve_command.h"

int main(int argc, char** argv) {
  CLI::App app{
      "hotlaunch: the launcher of a hot-updated game, its content pipeline and dev servers"};
  app.require_subcommand(1);
  hotlaunch::tools::RunOptions run;
  hotlaunch::tools::ServeOptions serve;
  hotlaunch::tools::PublishCommandOptions publish;
  hotlaunch::tools::AddRunCommand(app, run);
  hotlaunch::tools::AddServeCommand(app, serve);
  hotlaunch::tools::AddPublishCommand(app, publish);
  CLI11_PARSE(app, argc, argv);
  if (*serve.command) return hotlaunch::tools::Serve(serve);
  if (*publish.command) return hotlaunch::tools::RunPublish(publish);
  return hotlaunch::tools::Run(run);
}
