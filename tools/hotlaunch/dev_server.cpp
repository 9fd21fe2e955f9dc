#include "tools/hotlaunch/dev_server.h"
#include "tools/hotlaunch/page_serving.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/param_map.h"
#include "hotlaunch/server/url_config.h"
#include "tools/hotlaunch/release_tree.h"
#include "tools/hotlaunch/terminal_text.h"

namespace hotlaunch::tools {

namespace {
using platform::JsonValue;

// The raw query of a request target, split into decoded pairs in their order. Values are
// decoded as RFC 3986 data ("+" stays "+"), the way the client signed them.
server::ParamMap ParseQuery(const std::string& target) {
  server::ParamMap params;
  size_t q = target.find('?');
  if (q == std::string::npos) return params;
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = platform::PercentDecode(pair.substr(0, eq), false);
    std::string value =
        eq == std::string_view::npos ? "" : platform::PercentDecode(pair.substr(eq + 1), false);
    params.Set(key, value);
  }
  return params;
}

std::string TextParam(const server::ParamMap& params, const std::string& key) {
  const server::ParamValue* v = params.Find(key);
  return v ? server::ValueText(*v) : "";
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Replaces the library's default, which sets SO_REUSEPORT: with it a second server binds
// the same port and the kernel splits connections between the two. SO_REUSEADDR alone
// still lets a restarted server reclaim the port from connections in TIME_WAIT.
void ListeningSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why binding host:port fails, found by trying it again the same way.
std::string BindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return gai_strerror(rc);
  std::string why = "no usable address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int sock = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (sock < 0) {
      why = std::strerror(errno);
      continue;
    }
    ListeningSocketOptions(sock);
    int error = ::bind(sock, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    ::close(sock);
    why = error == 0 ? "it was busy a moment ago; try again" : std::strerror(error);
    if (error == EADDRINUSE)
      why += " (another server listens there; stop it or choose another --port)";
    if (error != 0) break;
  }
  freeaddrinfo(found);
  return why;
}

// One request is handled on one worker thread from routing to the log line.
struct RequestTrace {
  std::chrono::steady_clock::time_point start;
  std::string note;  // why a request was refused, for its log line
};
thread_local RequestTrace t_trace;

// The request line on stderr: method, path, status, body bytes, time taken.
void LogRequest(const httplib::Request& req, const httplib::Response& res) {
  // A request refused before routing (unreadable, too long) has no start.
  double ms = t_trace.start == std::chrono::steady_clock::time_point{}
                  ? 0.0
                  : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              t_trace.start)
                        .count();
  // What went out as the body: the declared length, or nothing for HEAD.
  size_t bytes = res.body.size();
  if (res.has_header("Content-Length"))
    bytes = std::strtoull(res.get_header_value("Content-Length").c_str(), nullptr, 10);
  if (req.method == "HEAD") bytes = 0;
  std::string note = t_trace.note.empty() ? "" : " (" + t_trace.note + ")";
  std::fprintf(stderr, "hotlaunch serve: %s %s %d %zu bytes %.1f ms%s\n", req.method.c_str(),
               Printable(req.path).c_str(), res.status, bytes, ms, note.c_str());
  t_trace = {};
}

}  // namespace

DevServer::DevServer(DevServerOptions options) : options_(std::move(options)) {
  server::URLConfig config;
  try {
    config = server::ParseURLConfig(platform::ReadWholeFile(options_.configFile));
  } catch (const server::ConfigError& e) {
    throw std::runtime_error("configuration " + options_.configFile + ": " + e.what());
  }
  if (config.url) {
    phpKey_ = config.url->phpKey.value_or("");
    reportKey_ = config.url->reportKey.value_or("");
  }
  if (!options_.versionFile.empty()) {
    try {
      versionData_ = platform::ParseJson(platform::ReadWholeFile(options_.versionFile));
    } catch (const platform::JsonError& e) {
      throw std::runtime_error("version file " + options_.versionFile + ": not JSON: " + e.what());
    }
    if (!versionData_.IsObject())
      throw std::runtime_error("version file " + options_.versionFile + ": not a JSON object");
  } else {
    versionData_ = platform::JsonObject{};
  }
  // A halted release is said whether quiet or not: it is what a studio must hear of.
  store_ = std::make_unique<TelemetryStore>(
      options_.dbFile, options_.maxEvents,
      [](const std::string& line) { std::fprintf(stderr, "hotlaunch serve: %s\n", line.c_str()); },
      options_.dbConnections);
  std::function<void(const std::string&)> log;
  if (!options_.quiet)
    log = [](const std::string& line) {
      std::fprintf(stderr, "hotlaunch serve: %s\n", line.c_str());
    };
  http_ = std::make_unique<GuardedServer>(options_.limits, std::move(log));
}

DevServer::~DevServer() {
  Stop();
}

std::string DevServer::BaseUrl() const {
  return "http://" + options_.host + ":" + std::to_string(port_) + "/";
}

std::string DevServer::VersionReply(const std::string& target, bool& signatureOk) {
  server::ParamMap params = ParseQuery(target);
  server::ParamMap signedPart;
  for (const auto& [key, value] : params)
    if (key != "sign") signedPart.Set(key, value);
  signatureOk = !TextParam(params, "sign").empty() &&
                server::SignParams(signedPart, phpKey_) == TextParam(params, "sign");
  JsonValue reply;
  if (!signatureOk) {
    reply.Add("code", server::B_PhpApi::kSignRefusedCode);
    reply.Add("msg", "bad sign");
    return platform::DeflateZlib(platform::WriteJson(reply));
  }
  auto member = [&](const char* name, JsonValue fallback) {
    const JsonValue* v = versionData_.Find(name);
    return v ? *v : fallback;
  };
  std::string resUrl = BaseUrl();
  if (const JsonValue* r = versionData_.Find("resUrl"); r && r->IsString()) {
    resUrl = r->AsString();
    if (size_t at = resUrl.find("{base}"); at != std::string::npos)
      resUrl.replace(at, 6, BaseUrl());
  }
  // The release table picks the device's release; its tree lies under the content root
  // that the version file's address names.
  std::shared_ptr<const ReleaseTable> table = store_->Table();
  if (!table->tracks.empty()) {
    const std::string device = TextParam(params, "deviceId");
    const std::string channel = TextParam(params, "channelId");
    std::string release = table->Choose(channel, TextParam(params, "appVer"), device);
    if (!release.empty() && !table->FindRelease(release)) release.clear();
    if (!release.empty()) {
      if (!resUrl.empty() && resUrl.back() != '/') resUrl += '/';
      resUrl += std::string(ReleaseTree::kFolder) + "/" + release + "/";
    }
    if (!device.empty())
      store_->Assign({device, channel, release,
                      std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count()});
  }
  JsonValue data;
  data.Add("resUrl", platform::EscapeDataString(resUrl));
  data.Add("md5", member("md5", ""));
  data.Add("md5From", member("md5From", ""));
  data.Add("cdnDomain", member("cdnDomain", platform::JsonArray{}));
  data.Add("verifyApp", member("verifyApp", 0));
  data.Add("extend", member("extend", platform::JsonObject{}));
  reply.Add("code", 1000);
  reply.Add("data", std::move(data));
  return platform::DeflateZlib(platform::WriteJson(reply));
}

int DevServer::StoreReport(const std::string& target, std::string& why) {
  server::ParamMap params = ParseQuery(target);
  server::ParamMap dataOnly;
  dataOnly.Set("data", TextParam(params, "data"));
  if (!params.Find("data") ||
      server::SignParamNames(dataOnly, reportKey_) != TextParam(params, "sign")) {
    why = "bad sign";
    return 403;
  }
  TelemetryEvent e;
  e.raw = TextParam(params, "data");
  // Stored as text in either database, and PostgreSQL's text is UTF-8.
  if (!IsUtf8(e.raw)) {
    why = "data is not UTF-8";
    return 403;
  }
  JsonValue event;
  try {
    event = platform::ParseJson(e.raw);
  } catch (const platform::JsonError&) {
    why = "data is not JSON";
    return 403;
  }
  const JsonValue* id = event.Find("function_id");
  if (!event.IsObject() || !id || !id->GetInt64(e.step)) {
    why = "data has no function_id";
    return 403;
  }
  auto text = [](const JsonValue* object, const char* name) -> std::string {
    const JsonValue* v = object ? object->Find(name) : nullptr;
    return v && v->IsString() ? v->AsString() : "";
  };
  e.device = text(event.Find("device"), "id");
  e.channel = text(event.Find("channel"), "game_channel_id");
  e.receivedAt = Now();
  switch (store_->Add(std::move(e), why)) {
    case TelemetryStore::Outcome::Stored:
      return 200;
    case TelemetryStore::Outcome::Full:
    case TelemetryStore::Outcome::Busy:
      return 503;
    case TelemetryStore::Outcome::Failed:
      break;
  }
  return 500;
}

int DevServer::Start() {
  http_->set_socket_options(ListeningSocketOptions);
  // Replies go out as header and body in two writes; with Nagle's algorithm the body
  // waits for the client's delayed ACK, tens of ms per file on a kept-open connection.
  http_->set_tcp_nodelay(true);
  // What the answers' Keep-Alive header tells; the connection loop keeps to it.
  http_->set_keep_alive_max_count(options_.limits.keepAliveRequests);
  http_->set_keep_alive_timeout(std::max(1, options_.limits.idleTimeoutMs / 1000));
  http_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    t_trace = {std::chrono::steady_clock::now(), ""};
    // Every endpoint here is a GET whose data travels in its query (a report's is about
    // 2 KiB, under the request line's 8 KiB): a body is refused unread.
    if (GuardedServer::RefuseBody(req, res, 0)) {
      t_trace.note = "body refused: this address takes none";
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (!options_.quiet)
    http_->set_logger(
        [](const httplib::Request& req, const httplib::Response& res) { LogRequest(req, res); });
  http_->Get(R"(.*/getVersion)", [this](const httplib::Request& req, httplib::Response& res) {
    bool ok = false;
    res.set_content(VersionReply(req.target, ok), "application/octet-stream");
    if (!ok) t_trace.note = "version query refused: bad sign";
  });
  http_->Get(R"(.*/log)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string why;
    res.status = StoreReport(req.target, why);
    if (res.status == 200) {
      res.set_content("ok", "text/plain");
    } else {
      res.set_content(why, "text/plain");
      t_trace.note = "report refused: " + why;
    }
  });
  http_->Get("/funnel", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    try {
      FunnelFilter filter;
      const int64_t now = std::time(nullptr);
      filter.release = req.get_param_value("release");
      filter.channel = req.get_param_value("channel");
      if (req.has_param("since")) filter.since = ParseFunnelTime(req.get_param_value("since"), now);
      if (req.has_param("until")) filter.until = ParseFunnelTime(req.get_param_value("until"), now);
      std::vector<std::string> halts;
      for (const Release& r : store_->Table()->releases)
        if (r.haltedAt > 0)
          halts.push_back("release " + r.id + " was halted at " + UtcText(r.haltedAt) + ": " +
                          r.haltReason);
      res.set_content(FunnelPage(store_->Report(filter), Now(), halts), "text/html; charset=utf-8");
    } catch (const std::invalid_argument& e) {
      res.status = 400;
      res.set_content(e.what(), "text/plain");
      t_trace.note = e.what();
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(e.what(), "text/plain");
      t_trace.note = e.what();
    }
  });
  if (!options_.contentDir.empty() &&
      !http_->set_mount_point("/StreamingAssets", options_.contentDir))
    throw std::runtime_error("content directory " + options_.contentDir + " cannot be served");
  // The release folders beside the single tree, at the address the version reply gives.
  const std::string releases =
      (std::filesystem::path(options_.contentDir) / ReleaseTree::kFolder).string();
  if (!options_.contentDir.empty() && std::filesystem::is_directory(releases) &&
      !http_->set_mount_point("/" + std::string(ReleaseTree::kFolder), releases))
    throw std::runtime_error("content directory " + releases + " cannot be served");
  ServeWebPage(*http_, options_.pageDir, options_.corsOrigin);
  port_ = options_.port == 0
              ? http_->bind_to_any_port(options_.host)
              : (http_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0)
    throw std::runtime_error("cannot listen on " + options_.host + ":" +
                             std::to_string(options_.port) + ": " +
                             BindFailure(options_.host, options_.port));
  http_->WidenListenQueue();
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void DevServer::Stop() {
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
}

FunnelReport DevServer::Funnel(const std::string& db, const FunnelFilter& filter) {
  if (!IsPostgresAddress(db) && !std::filesystem::is_regular_file(db))
    throw std::runtime_error("telemetry database " + db +
                             " does not exist (give --db the file that serve writes)");
  std::unique_ptr<SqlConnection> connection = OpenDatabase(db, true);
  return TelemetryStore::ReadReport(*connection, filter);
}

}  // namespace hotlaunch::tools
