/*
 * Runs HTTP requests on one libcurl multi handle, driven by the caller through Pump. Start takes a
 * Transfer from idle_ or makes one, ties it to the request and moves it to active_. While Pump
 * runs libcurl, OnHeader and OnBody pass the response on to the request, and FinishDone then
 * reports the results. Release takes a transfer back to idle_, both for finished and for cancelled
 * requests, so easy handles are reused. The request's clientData points to its Transfer while it
 * is active.
 */
#include "hotlaunch/platform/desktop/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace hotlaunch::platform {

// Owns one easy handle and the state of the request it currently serves. libcurl keeps raw
// pointers to this object and its error buffer, so it must stay at one address; the containers
// therefore hold it by unique_ptr.
struct CurlHttpClient::Transfer {
  CURL* easy = nullptr;
  HttpRequest* request = nullptr;
  bool refused = false;
  bool statusSent = false;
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

// The static's initialiser runs once, even with several threads calling. If it throws, the next
// call tries again.
void EnsureGlobalInit() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl could not be initialised");
    return true;
  }();
  (void)done;
}

// Delivers the status once per response, from the first body bytes or, when there is no body, from
// FinishDone.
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
  // libcurl reports -1 for an unknown length. The length of an error page is not passed on, as it
  // is not that of the wanted content.
  if (code < 400 && length >= 0) t.request->DeliverContentLength(static_cast<uint64_t>(length));
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<CurlHttpClient::Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // The view ends at the line's own length, since libcurl does not terminate header data with a
    // NUL.
    t.statusLine.assign(line);  // the last one wins after redirects
    t.statusSent = false;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<CurlHttpClient::Transfer*>(user);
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
}

CurlHttpClient::~CurlHttpClient() {
  // Easy handles must leave the multi handle before they are cleaned up, and the multi handle goes
  // last.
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
  t->refused = false;
  t->statusSent = false;
  t->statusLine.clear();
  t->error[0] = '\0';
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url().c_str());
  // FinishDone gets from a finished easy handle back to its Transfer through this pointer.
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
  // Depends on the request, so it must be set each time: a reused handle would otherwise keep the
  // file access of an earlier request.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR,
                   request.allowsFile() ? "http,https,file" : "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "hotlaunch/0.1");
  CURLMcode rc = curl_multi_add_handle(Multi(multi_), e);
  if (rc != CURLM_OK) {
    // The request never became active, so the handle goes straight back to idle_ and Finish is
    // called from within Start.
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
  // Looking the pointer up before using it makes a null or already released transfer a no-op, so a
  // second Cancel does nothing.
  if (it == active_.end()) return;
  curl_multi_remove_handle(Multi(multi_), transfer->easy);
  transfer->request->clientData = nullptr;
  transfer->request = nullptr;
  // Moved out before the erase, which would otherwise destroy the Transfer with its handle.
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
    // Release has cleared the request of a transfer that is no longer active, so it must not be
    // dereferenced below.
    if (!active_.count(t)) continue;  // cancelled meanwhile
    HttpRequest& request = *t->request;
    HttpResult result = HttpResult::Success;
    std::string error;
    if (code == CURLE_OK) {
      // A response without a body has not reached OnBody, so its status is delivered here, before
      // the response code is checked.
      SendStatus(*t);
      if (request.responseCode() >= 400) result = HttpResult::ProtocolError;
    } else if (t->refused) {
      result = HttpResult::DataProcessingError;
      error = "the download handler refused the data";
    } else {
      result = HttpResult::ConnectionError;
      error = t->error[0] ? t->error : curl_easy_strerror(code);
    }
    // Released first, so that code woken by Finish finds the request detached and the handle ready
    // for another Start.
    Release(t);
    request.Finish(result, std::move(error));
  }
}

void CurlHttpClient::Pump(std::chrono::steady_clock::time_point until) {
  for (;;) {
    // At least one round is run while something is active, even if `until` has already passed.
    if (active_.empty()) return;
    int running = 0;
    curl_multi_perform(Multi(multi_), &running);
    FinishDone();
    if (active_.empty()) return;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    curl_multi_poll(Multi(multi_), nullptr, 0,
                    static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
  }
}

}  // namespace hotlaunch::platform
