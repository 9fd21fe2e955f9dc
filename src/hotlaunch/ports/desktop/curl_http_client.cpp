#include "hotlaunch/ports/desktop/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hotlaunch/platform/log.h"

namespace hotlaunch::platform {

namespace {
// What one transfer may hold between two network phases before it waits: a transfer
// that is faster than the frames hand it over is paused (libcurl keeps its bytes), so
// memory stays bounded by the transfers in flight.
constexpr size_t kInboxBytes = HttpRequest::kChunkSize;
// Idle connections kept for reuse: more than the most transfers a pass has in flight (its
// slots, the version file, the manifest), so that none closes a connection another will
// need.
constexpr long kMaxIdleConnections = 128;
}  // namespace

struct CurlHttpClient::Transfer : std::enable_shared_from_this<Transfer> {
  // Fixed before the network thread sees it.
  std::string url;
  bool allowsFile = false;
  long deadlineMs = 0;
  std::string range;  // "first-last", or empty for the whole resource
  // libcurl cannot pause a file read ("Write callback asked for PAUSE when not supported"):
  // the network thread waits for the main thread instead.
  bool pausable = true;
  HttpClient::Settings settings;
  Network* network = nullptr;

  // Main thread only.
  HttpRequest* request = nullptr;
  std::string handing;  // the bytes being handed over

  // Network thread only.
  CURL* easy = nullptr;
  bool statusTaken = false;
  std::string statusLine;
  char error[CURL_ERROR_SIZE] = {};

  // Under Network::mutex.
  bool cancelled = false;
  bool queued = false;  // on the list of transfers with news
  bool paused = false;  // held back until its bytes were handed over
  bool statusReady = false;
  long code = 0;
  std::string status;
  int64_t length = -1;
  std::string bytes;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string errorText;
};

namespace {
// `scheme` in lower case, with its "://".
bool HasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

void EnsureGlobalInit() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl could not be initialised");
    return true;
  }();
  (void)done;
}
}  // namespace

// The thread that runs libcurl. Everything named curl here is touched by it alone, after
// construction and before destruction.
class CurlHttpClient::Network {
 public:
  Network() {
    EnsureGlobalInit();
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (!multi_ || !share_) throw std::runtime_error("libcurl: no multi handle");
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // Every connection resumes the TLS session of an earlier one to its host where it can,
    // and one name look-up serves them all. Only this thread uses the share: no locks.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // libcurl keeps one certificate store per multi handle, built from the CA file once,
    // but only while no CA folder is set: a build whose default names one (Debian's
    // /etc/ssl/certs) would otherwise parse the whole bundle for every handshake.
    CURL* probe = curl_easy_init();
    if (probe) {
      char* caInfo = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &caInfo) == CURLE_OK && caInfo)
        defaultCaFile_ = caInfo;
      curl_easy_cleanup(probe);
    }
    thread_ = std::thread([this] { Run(); });
  }

  ~Network() {
    {
      std::lock_guard lock(mutex);
      stop_ = true;
    }
    drained.notify_all();
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [raw, t] : running_) {
      curl_multi_remove_handle(multi_, t->easy);
      curl_easy_cleanup(t->easy);
    }
    for (CURL* e : idle_) curl_easy_cleanup(e);
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
  }

  enum class Command { Add, Cancel, Resume };
  void Post(Command command, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      commands_.emplace_back(command, std::move(t));
    }
    curl_multi_wakeup(multi_);  // safe from any thread
  }

  // Transfers with news for the main thread, each once, in the order their news came.
  std::deque<std::shared_ptr<Transfer>> news;
  bool interrupted = false;
  std::mutex mutex;
  std::condition_variable arrived;  // news, or an interrupt
  std::condition_variable drained;  // a transfer's bytes were handed over
  std::atomic<uint64_t> connections{0};

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      t.statusLine.assign(line);  // the last one wins after redirects
      t.statusTaken = false;
    }
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    return t.network->Receive(t, data, size * count);
  }

 private:
  void Run() {
    for (;;) {
      std::vector<std::pair<Command, std::shared_ptr<Transfer>>> batch;
      {
        std::lock_guard lock(mutex);
        if (stop_) return;
        batch.swap(commands_);
      }
      for (auto& [command, t] : batch) {
        if (command == Command::Add) {
          Add(t);
        } else if (running_.count(t.get())) {
          if (command == Command::Cancel)
            Remove(*t);
          else
            curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may hand over what it held at once
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        char* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        auto& t = *reinterpret_cast<Transfer*>(priv);
        Done(t, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void Add(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mutex);
      if (t->cancelled) return;
    }
    CURL* e = nullptr;
    if (!idle_.empty()) {
      // Handles are reused without a reset: the options below are set for every transfer,
      // and a reset would drop the receive buffer libcurl already holds.
      e = idle_.back();
      idle_.pop_back();
    } else {
      e = curl_easy_init();
      if (!e) {
        Complete(*t, CURLE_FAILED_INIT, "libcurl: no easy handle");
        return;
      }
    }
    t->easy = e;
    Configure(*t);
    CURLMcode rc = curl_multi_add_handle(multi_, e);
    if (rc != CURLM_OK) {
      idle_.push_back(e);
      t->easy = nullptr;
      Complete(*t, CURLE_FAILED_INIT, curl_multi_strerror(rc));
      return;
    }
    running_.emplace(t.get(), t);
  }

  void Configure(Transfer& t) {
    const HttpClient::Settings& s = t.settings;
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Network::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Network::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(HttpRequest::kChunkSize));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, s.connectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, s.lowSpeedLimitBytesPerSecond);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, s.lowSpeedTimeSeconds);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, s.maxRedirects);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t.deadlineMs);  // 0: none (reused handles)
    curl_easy_setopt(e, CURLOPT_RANGE, t.range.empty() ? nullptr : t.range.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, t.allowsFile ? "http,https,file" : "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, "hotlaunch/0.1");
    const bool tls = HasScheme(t.url, "https://");
    const bool priorKnowledge = s.http2PriorKnowledge && !tls && PriorKnowledgeWorks();
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     priorKnowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
    // Where a connection may multiplex, a new transfer waits to learn whether it does rather
    // than open a connection of its own.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, tls || priorKnowledge ? 1L : 0L);
    const std::string& caFile = s.caFile.empty() ? defaultCaFile_ : s.caFile;
    if (!caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // keeps the store cached (above)
    }
    t.statusTaken = false;
    t.statusLine.clear();
    t.error[0] = '\0';
  }

  // The status, once the body begins or the transfer ends.
  void TakeStatus(Transfer& t) {
    if (t.statusTaken) return;
    t.statusTaken = true;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::string line = t.statusLine;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    std::lock_guard lock(mutex);
    t.statusReady = true;
    t.code = code;
    t.status = std::move(line);
    t.length = length;
  }

  size_t Receive(Transfer& t, const char* data, size_t length) {
    TakeStatus(t);
    std::unique_lock lock(mutex);
    if (t.cancelled || stop_) return 0;  // ends it with a write error; nobody waits for it
    if (!t.bytes.empty() && t.bytes.size() + length > kInboxBytes) {
      if (t.pausable) {
        t.paused = true;  // the main thread resumes it once it took these bytes
        return CURL_WRITEFUNC_PAUSE;
      }
      drained.wait(lock, [&] { return stop_ || t.cancelled || t.bytes.empty(); });
      if (t.cancelled || stop_) return 0;
    }
    t.bytes.append(data, length);
    QueueLocked(t);
    return length;
  }

  void Done(Transfer& t, CURLcode result) {
    if (result == CURLE_OK) TakeStatus(t);  // a failed one may never have had a response
    long connects = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
      connections.fetch_add(static_cast<uint64_t>(connects), std::memory_order_relaxed);
    std::string error = result == CURLE_OK ? "" : t.error[0] ? t.error : curl_easy_strerror(result);
    std::shared_ptr<Transfer> keep = t.shared_from_this();
    Remove(t);
    Complete(t, result, std::move(error));
  }

  void Complete(Transfer& t, CURLcode result, std::string error) {
    {
      std::lock_guard lock(mutex);
      t.done = true;
      t.result = result;
      t.errorText = std::move(error);
      QueueLocked(t);
    }
  }

  void QueueLocked(Transfer& t) {
    if (t.queued || t.cancelled) return;
    t.queued = true;
    news.push_back(t.shared_from_this());
    arrived.notify_one();
  }

  void Remove(Transfer& t) {
    auto it = running_.find(&t);
    if (it == running_.end()) return;
    curl_multi_remove_handle(multi_, t.easy);
    idle_.push_back(t.easy);
    t.easy = nullptr;
    running_.erase(it);  // may free `t` when the main thread let go of it already
  }

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::string defaultCaFile_;
  std::thread thread_;
  bool stop_ = false;                                                    // under mutex
  std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands_;  // under mutex
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running_;
  std::vector<CURL*> idle_;
};

CurlHttpClient::CurlHttpClient() : network_(std::make_unique<Network>()) {}

CurlHttpClient::~CurlHttpClient() {
  network_.reset();  // joins the thread before the requests' records go
  active_.clear();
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
  settings_ = settings;  // each transfer takes the settings of its start
}

uint64_t CurlHttpClient::ConnectionsOpened() const {
  return network_->connections.load(std::memory_order_relaxed);
}

void CurlHttpClient::Start(HttpRequest& request) {
  auto t = std::make_shared<Transfer>();
  t->url = request.url();
  t->allowsFile = request.allowsFile();
  t->deadlineMs = request.deadlineMs();
  if (request.HasRange())
    t->range = std::to_string(request.rangeFirst()) + "-" + std::to_string(request.rangeLast());
  t->pausable = !HasScheme(request.url(), "file://");
  t->settings = settings_;
  t->network = network_.get();
  t->request = &request;
  request.clientData = t.get();
  active_.emplace(t.get(), t);
  network_->Post(Network::Command::Add, std::move(t));
}

void CurlHttpClient::Forget(Transfer& t) {
  {
    std::lock_guard lock(network_->mutex);
    t.cancelled = true;
  }
  network_->drained.notify_all();  // a file read waiting for room ends
  if (t.request) t.request->clientData = nullptr;
  t.request = nullptr;
  auto it = active_.find(&t);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> keep = std::move(it->second);
  active_.erase(it);
  if (!keep->done) network_->Post(Network::Command::Cancel, std::move(keep));
}

void CurlHttpClient::Cancel(HttpRequest& request) {
  if (auto* t = static_cast<Transfer*>(request.clientData)) Forget(*t);
}

void CurlHttpClient::Deliver(Transfer& t) {
  bool statusReady = false, done = false, resume = false;
  long code = 0;
  int64_t length = -1;
  std::string status, error;
  CURLcode result = CURLE_OK;
  {
    std::lock_guard lock(network_->mutex);
    if (t.cancelled) return;
    statusReady = std::exchange(t.statusReady, false);
    code = t.code;
    status = std::move(t.status);
    length = t.length;
    t.handing.clear();
    t.handing.swap(t.bytes);
    resume = std::exchange(t.paused, false);
    done = t.done;
    result = t.result;
    error = std::move(t.errorText);
  }
  network_->drained.notify_all();
  if (resume) network_->Post(Network::Command::Resume, t.shared_from_this());
  HttpRequest& request = *t.request;
  if (statusReady) {
    request.DeliverStatus(code, std::move(status));
    if (code < 400 && length >= 0) request.DeliverContentLength(static_cast<uint64_t>(length));
  }
  if (!t.handing.empty() && !request.DeliverBody(t.handing.data(), t.handing.size())) {
    Forget(t);
    request.Finish(HttpResult::DataProcessingError, "the download handler refused the data");
    return;
  }
  if (!done) return;
  HttpResult outcome = HttpResult::Success;
  if (result != CURLE_OK) {
    outcome = HttpResult::ConnectionError;
  } else if (request.responseCode() >= 400) {
    outcome = HttpResult::ProtocolError;
  }
  std::shared_ptr<Transfer> keep = t.shared_from_this();
  request.clientData = nullptr;
  t.request = nullptr;
  active_.erase(&t);
  request.Finish(outcome, std::move(error));  // wakes the task, which may free the request
}

void CurlHttpClient::Interrupt() {
  {
    std::lock_guard lock(network_->mutex);
    network_->interrupted = true;
  }
  network_->arrived.notify_all();
}

void CurlHttpClient::Pump(std::chrono::steady_clock::time_point until) {
  Network& net = *network_;
  for (;;) {
    if (active_.empty()) return;
    // Hand over what arrived, transfer by transfer; once the frame is due the rest waits
    // for the next phase (at least one a phase, so an unpaced host moves on too).
    bool first = true;
    for (;;) {
      std::shared_ptr<Transfer> t;
      {
        std::lock_guard lock(net.mutex);
        if (net.news.empty()) break;
        if (!first && std::chrono::steady_clock::now() >= until) return;
        t = std::move(net.news.front());
        net.news.pop_front();
        t->queued = false;
      }
      first = false;
      if (t->request) Deliver(*t);
    }
    if (active_.empty()) return;
    std::unique_lock lock(net.mutex);
    if (std::exchange(net.interrupted, false)) return;
    if (std::chrono::steady_clock::now() >= until) return;
    net.arrived.wait_until(lock, until, [&] { return !net.news.empty() || net.interrupted; });
    if (std::exchange(net.interrupted, false)) return;
  }
}

}  // namespace hotlaunch::platform
