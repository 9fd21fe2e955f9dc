#include "hotlaunch/ports/desktop/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "hotlaunch/platform/log.h"

namespace hotlaunch::platform {

struct CurlHttpClient::Transfer {
  CURL* easy = nullptr;
  HttpRequest* request = nullptr;
  CurlHttpClient* client = nullptr;
  bool refused = false;
  bool statusSent = false;
  // Held back until the next network phase: the frame is due.
  bool paused = false;
  // libcurl cannot pause a file read ("Write callback asked for PAUSE when not supported").
  bool pausable = true;
  uint64_t lastPump = 0;  // the network phase that last delivered a piece of it
  std::string statusLine;
  char error[CURL_ERROR_SIZE] = {};
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {
CURLM* Multi(void* m) {
  return static_cast<CURLM*>(m);
}

void EnsureGlobalInit() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl could not be initialised");
    return true;
  }();
  (void)done;
}

void SendStatus(CurlHttpClient::Transfer& t) {
  if (t.statusSent) return;
  t.statusSent = true;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  std::string line = t.statusLine;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  t.request->DeliverStatus(code, std::move(line));
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (code < 400 && length >= 0) t.request->DeliverContentLength(static_cast<uint64_t>(length));
}

// `scheme` in lower case, with its "://".
bool HasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<CurlHttpClient::Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t.statusLine.assign(line);  // the last one wins after redirects
    t.statusSent = false;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<CurlHttpClient::Transfer*>(user);
  // A refused transfer gets nothing more: libcurl may still hand over pieces it held while
  // the transfer was paused before it sees the write error.
  if (t.refused) return 0;
  // libcurl goes on reading a fast socket for many pieces in one call: once the frame is
  // due, a transfer that had a piece in this phase waits (its bytes kept by libcurl) for
  // the next one, so the frames keep their pace.
  if (t.pausable && t.client->ShouldPause(t)) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  SendStatus(t);
  if (!t.request->DeliverBody(data, size * count)) {
    t.refused = true;
    return 0;  // ends the transfer with a write error
  }
  return size * count;
}
}  // namespace

CurlHttpClient::CurlHttpClient() {
  EnsureGlobalInit();
  multi_ = curl_multi_init();
  if (!multi_) throw std::runtime_error("libcurl: no multi handle");
  curl_multi_setopt(Multi(multi_), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

bool CurlHttpClient::PriorKnowledgeWorks() {
  // libcurl before 8.0 sets HTTP/2 up a second time on a reused prior-knowledge connection
  // and fails every request after the first ("Error in the HTTP2 framing layer").
  return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
}

void CurlHttpClient::SetSettings(const Settings& settings) {
  if (settings.http2PriorKnowledge && !settings_.http2PriorKnowledge && !PriorKnowledgeWorks())
    LogWarning(std::string("HTTP/2 with prior knowledge needs libcurl 8.0 or later (this is ") +
               curl_version_info(CURLVERSION_NOW)->version +
               "); cleartext requests stay on "
               "HTTP/1.1");
  // Idle handles keep the options of their last transfer; a new trust setting must not
  // meet one that still carries the old one.
  if (settings.caFile != settings_.caFile) idle_.clear();
  settings_ = settings;
}

CurlHttpClient::~CurlHttpClient() {
  for (auto& [raw, t] : active_) curl_multi_remove_handle(Multi(multi_), t->easy);
  active_.clear();
  idle_.clear();
  curl_multi_cleanup(Multi(multi_));
}

void CurlHttpClient::Start(HttpRequest& request) {
  std::unique_ptr<Transfer> t;
  if (!idle_.empty()) {
    // Handles are reused without a reset: the options below are the same for every
    // transfer, and a reset would drop the receive buffer libcurl already holds.
    t = std::move(idle_.back());
    idle_.pop_back();
  } else {
    t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) {
      request.Finish(HttpResult::ConnectionError, "libcurl: no easy handle");
      return;
    }
  }
  t->request = &request;
  t->client = this;
  t->paused = false;
  t->pausable = !HasScheme(request.url(), "file://");
  t->refused = false;
  t->statusSent = false;
  t->statusLine.clear();
  t->error[0] = '\0';
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(HttpRequest::kChunkSize));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, settings_.connectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, settings_.lowSpeedLimitBytesPerSecond);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, settings_.lowSpeedTimeSeconds);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings_.maxRedirects);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request.deadlineMs());  // 0: none (reused handles)
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR,
                   request.allowsFile() ? "http,https,file" : "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "hotlaunch/0.1");
  const bool tls = HasScheme(request.url(), "https://");
  const bool priorKnowledge = settings_.http2PriorKnowledge && !tls && PriorKnowledgeWorks();
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   priorKnowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
  // Where a connection may multiplex, a new transfer waits to learn whether it does rather
  // than open a connection of its own.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, tls || priorKnowledge ? 1L : 0L);
  if (!settings_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.caFile.c_str());
  CURLMcode rc = curl_multi_add_handle(Multi(multi_), e);
  if (rc != CURLM_OK) {
    idle_.push_back(std::move(t));
    request.Finish(HttpResult::ConnectionError, curl_multi_strerror(rc));
    return;
  }
  request.clientData = t.get();
  Transfer* raw = t.get();
  active_.emplace(raw, std::move(t));
}

void CurlHttpClient::Release(Transfer* transfer) {
  auto it = active_.find(transfer);
  if (it == active_.end()) return;
  curl_multi_remove_handle(Multi(multi_), transfer->easy);
  transfer->request->clientData = nullptr;
  transfer->request = nullptr;
  idle_.push_back(std::move(it->second));
  active_.erase(it);
}

void CurlHttpClient::Cancel(HttpRequest& request) {
  Release(static_cast<Transfer*>(request.clientData));
}

void CurlHttpClient::FinishDone() {
  // Collect first: finishing wakes tasks, which may start or cancel other transfers.
  std::vector<std::pair<Transfer*, CURLcode>> done;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(Multi(multi_), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    done.emplace_back(reinterpret_cast<Transfer*>(priv), msg->data.result);
  }
  for (auto [t, code] : done) {
    if (!active_.count(t)) continue;  // cancelled meanwhile
    HttpRequest& request = *t->request;
    HttpResult result = HttpResult::Success;
    std::string error;
    if (code == CURLE_OK) {
      SendStatus(*t);
      if (request.responseCode() >= 400) result = HttpResult::ProtocolError;
    } else if (t->refused) {
      result = HttpResult::DataProcessingError;
      error = "the download handler refused the data";
    } else {
      result = HttpResult::ConnectionError;
      error = t->error[0] ? t->error : curl_easy_strerror(code);
    }
    Release(t);
    request.Finish(result, std::move(error));
  }
}

bool CurlHttpClient::ShouldPause(Transfer& t) {
  if (t.lastPump != pumps_) {
    t.lastPump = pumps_;  // at least one piece a phase, so an unpaced host moves on too
    return false;
  }
  return std::chrono::steady_clock::now() >= pumpUntil_;
}

void CurlHttpClient::Interrupt() {
  interrupted_.store(true, std::memory_order_release);
  curl_multi_wakeup(Multi(multi_));  // safe from any thread
}

void CurlHttpClient::Pump(std::chrono::steady_clock::time_point until) {
  ++pumps_;
  pumpUntil_ = until;
  for (auto& [raw, t] : active_) {
    if (!t->paused) continue;
    t->paused = false;
    curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may deliver what it held at once
  }
  for (;;) {
    if (active_.empty()) return;
    int running = 0;
    curl_multi_perform(Multi(multi_), &running);
    FinishDone();
    if (active_.empty()) return;
    if (interrupted_.exchange(false, std::memory_order_acq_rel)) return;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    curl_multi_poll(Multi(multi_), nullptr, 0,
                    static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
  }
}

}  // namespace hotlaunch::platform
