#include "tools/hotlaunch/serve_command.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace hotlaunch::tools {

namespace {
std::atomic<bool> g_stop{false};
std::atomic<int> g_stopSignal{0};
extern "C" void OnServeSignal(int signal) {
  g_stopSignal = signal;
  g_stop = true;
}

void WritePortFile(const std::string& file, int port) {
  // Written beside and renamed, so a script polling for it never reads half a number.
  std::string temp = file + ".temp";
  {
    std::ofstream out(temp);
    out << port << "\n";
    if (!out) throw std::runtime_error("cannot write " + temp);
  }
  std::filesystem::rename(temp, file);
}
}  // namespace

void AddServeCommand(CLI::App& app, ServeOptions& options) {
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Run the dev version server, telemetry endpoint, funnel page (/funnel) and content host "
      "on one port");
  options.command = serve;
  serve
      ->add_option(
          "--config", options.server.configFile,
          "The launcher configuration (config.json) whose phpKey and reportKey sign requests")
      ->check(CLI::ExistingFile);
  serve
      ->add_option("--version-file", options.server.versionFile,
                   "JSON object with the version reply's data: resUrl ({base} = this server), md5, "
                   "md5From, cdnDomain, verifyApp, extend")
      ->check(CLI::ExistingFile);
  serve
      ->add_option("--db", options.server.dbFile,
                   "Telemetry database: a SQLite file, or postgresql://… for several servers")
      ->default_val("telemetry.sqlite");
  serve
      ->add_option("--db-connections", options.server.dbConnections,
                   "With PostgreSQL: connections of the pool (one writes, the rest read)")
      ->capture_default_str()
      ->check(CLI::Range(2, 64));
  serve
      ->add_option("--content", options.server.contentDir,
                   "Content tree (from hotlaunch publish) served at /StreamingAssets/")
      ->check(CLI::ExistingDirectory);
  serve
      ->add_option("--page", options.server.pageDir,
                   "The web build's page folder (build/web/page, with resources/ in it) served "
                   "at /, so that the page, the wasm and the content share one origin")
      ->check(CLI::ExistingDirectory);
  serve->add_option("--cors", options.server.corsOrigin,
                    "Allow pages of this origin (or *) to read every response (CORS), for a "
                    "page served from another host");
  serve->add_option("--host", options.server.host, "Address to listen on")->capture_default_str();
  serve->add_option("--port", options.server.port, "Port to listen on; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve->add_option("--port-file", options.portFile, "Write the port here once listening");
  serve
      ->add_option("--max-connections", options.server.limits.maxConnections,
                   "Connections open at once; past it one is answered 503 and closed")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  serve
      ->add_option("--max-client-connections", options.server.limits.maxClientConnections,
                   "Connections open at once from one address (behind a proxy: the proxy's)")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  serve
      ->add_option("--max-events", options.server.maxEvents,
                   "Rows the telemetry table holds at most; past it reports are refused (503)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
  serve->add_flag("--quiet", options.server.quiet,
                  "No line per request (method, path, status, bytes, ms) on stderr");
  CLI::Option* report = serve->add_flag(
      "--report", options.report,
      "Print the launch funnel from --db (distinct devices per step, their share of the first "
      "step) and exit");
  serve->add_flag("--json", options.json, "With --report: print the funnel as JSON")->needs(report);
  serve
      ->add_option("--release", options.filter.release,
                   "With --report: only the reports of devices answered with this release")
      ->needs(report);
  serve->add_option("--channel", options.filter.channel, "With --report: only this channel")
      ->needs(report);
  serve
      ->add_option("--since", options.filter.since,
                   "With --report: reports from then on: 2h, 30m, 7d (before now) or a UTC time "
                   "(2024-05-01, 2024-05-01T12:00:00Z)")
      ->needs(report);
  serve->add_option("--until", options.filter.until, "With --report: reports before then")
      ->needs(report);
  serve->footer(
      "Exit codes:\n"
      "  0  stopped by SIGINT or SIGTERM, or the --report printed\n"
      "  2  bad options, or it cannot serve or report (the message says why: the port, the\n"
      "     configuration, the database)");
}

int Serve(const ServeOptions& options) {
  try {
    if (options.report) {
      // Read before printing anything, so a bad --db leaves only the error line.
      FunnelFilter filter = options.filter;
      try {
        const int64_t now = std::time(nullptr);
        if (!filter.since.empty()) filter.since = ParseFunnelTime(filter.since, now);
        if (!filter.until.empty()) filter.until = ParseFunnelTime(filter.until, now);
      } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "hotlaunch serve: --since/--until: %s\n", e.what());
        return 2;
      }
      const FunnelReport report = DevServer::Funnel(options.server.dbFile, filter);
      std::fputs((options.json ? FunnelReportJson(report) : FunnelReportTable(report)).c_str(),
                 stdout);
      return 0;
    }
    if (options.server.configFile.empty()) {
      std::fprintf(stderr, "hotlaunch serve: --config is required (the keys that sign requests)\n");
      return 2;
    }
    DevServer server(options.server);
    g_stop = false;
    std::signal(SIGINT, OnServeSignal);
    std::signal(SIGTERM, OnServeSignal);
    int port = server.Start();
    if (!options.portFile.empty()) WritePortFile(options.portFile, port);
    std::printf("hotlaunch serve: listening on %s\n", server.BaseUrl().c_str());
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
    // Said once the server has let go of its port and its database.
    std::printf("hotlaunch serve: stopped (%s)\n", g_stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hotlaunch serve: %s\n", e.what());
    return 2;
  }
}

}  // namespace hotlaunch::tools
