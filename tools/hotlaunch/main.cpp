// hotlaunch: the desktop host (run), the content pipeline (publish, keygen), the dev servers
// (serve), a new project (init) and the release table serve answers from (release).
#include <CLI/CLI.hpp>

#include "tools/hotlaunch/init_command.h"
#include "tools/hotlaunch/keygen_command.h"
#include "tools/hotlaunch/publish_command.h"
#include "tools/hotlaunch/release_command.h"
#include "tools/hotlaunch/run_command.h"
#include "tools/hotlaunch/serve_command.h"

int main(int argc, char** argv) {
  CLI::App app{"hotlaunch " HOTLAUNCH_VERSION
               ": the launcher of a hot-updated game, its content pipeline and dev servers"};
  app.set_version_flag("--version", "hotlaunch " HOTLAUNCH_VERSION);
  app.require_subcommand(1);
  app.footer("Each command's --help lists its exit codes; bad options end every command with 2.");
  hotlaunch::tools::RunOptions run;
  hotlaunch::tools::ServeOptions serve;
  hotlaunch::tools::PublishCommandOptions publish;
  hotlaunch::tools::KeygenOptions keygen;
  hotlaunch::tools::InitOptions init;
  hotlaunch::tools::ReleaseCommandOptions release;
  hotlaunch::tools::AddRunCommand(app, run);
  hotlaunch::tools::AddServeCommand(app, serve);
  hotlaunch::tools::AddPublishCommand(app, publish);
  hotlaunch::tools::AddKeygenCommand(app, keygen);
  hotlaunch::tools::AddInitCommand(app, init);
  hotlaunch::tools::AddReleaseCommand(app, release);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end with 0; a mistake in the options with the code that
    // every command gives for "did not start".
    return app.exit(e) == 0 ? 0 : hotlaunch::tools::kBadOptionsExit;
  }
  if (*serve.command) return hotlaunch::tools::Serve(serve);
  if (*publish.command) return hotlaunch::tools::RunPublish(publish);
  if (*keygen.command) return hotlaunch::tools::RunKeygen(keygen);
  if (*init.command) return hotlaunch::tools::RunInit(init);
  if (*release.command) return hotlaunch::tools::RunRelease(release);
  return hotlaunch::tools::Run(run);
}
