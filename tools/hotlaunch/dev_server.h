#pragma once
// The dev servers on one loopback port: the version server (signed getVersion, zlib JSON
// reply), the telemetry endpoint (signed log reports kept in a SQLite table), the funnel
// page of that table at /funnel and, when asked, a static content directory.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hotlaunch/platform/json.h"
#include "tools/hotlaunch/funnel.h"
#include "tools/hotlaunch/guarded_server.h"
#include "tools/hotlaunch/telemetry_store.h"

namespace hotlaunch::tools {

struct DevServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;             // 0 picks a free port
  std::string configFile;   // the launcher configuration: its phpKey and reportKey
  std::string versionFile;  // what the version reply's "data" holds; optional
  std::string dbFile;       // the telemetry database: a SQLite file or postgresql://…
  int dbConnections = 4;    // with PostgreSQL: connections of the pool
  std::string contentDir;   // served as static files; optional
  std::string pageDir;      // the web build's page, served at "/"; optional
  std::string corsOrigin;   // sent as Access-Control-Allow-Origin; optional
  bool quiet = false;       // no line per request on stderr
  ServeLimits limits{};     // deadlines and connection limits (guarded_server.h)
  int64_t maxEvents = TelemetryStore::kDefaultMaxEvents;  // the telemetry table's rows at most
};

class DevServer {
 public:
  // std::runtime_error naming the file when the configuration, the version file or the
  // database cannot be used.
  explicit DevServer(DevServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds and serves from a thread of its own; returns the port. std::runtime_error naming
  // the address and why when it cannot listen (a port in use is never shared).
  int Start();
  void Stop();
  std::string BaseUrl() const;

  // The funnel of the database (a SQLite file opened read-only); std::runtime_error naming
  // it when it is missing or not a telemetry database.
  static FunnelReport Funnel(const std::string& db, const FunnelFilter& filter = {});

 private:
  std::string VersionReply(const std::string& target, bool& signatureOk);
  // The status of the answer to a report, and its text.
  int StoreReport(const std::string& target, std::string& why);

  DevServerOptions options_;
  std::string phpKey_, reportKey_;
  platform::JsonValue versionData_;
  std::unique_ptr<TelemetryStore> store_;
  std::unique_ptr<GuardedServer> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace hotlaunch::tools
