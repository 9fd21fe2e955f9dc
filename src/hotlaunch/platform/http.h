#pragma once
// HTTP GET requests shaped like an engine's web request. A task sends one with
// `co_await request.Send()` and resumes, in the network phase of the same frame, once the
// request has completed. The body is kept in memory, or streamed to a DownloadHandler
// that receives the content length, the body in pieces of at most kChunkSize bytes (each
// in a reused buffer: the transport's own for large pieces, one of ours where small ones
// are gathered) and a completion call. Destroying a request cancels its transfer.
//
// Addresses are sent as given, except that bytes a URL cannot carry (controls, space,
// non-ASCII, and " < > \ ^ ` { | } and, inside the query, #) travel as %XX of their UTF-8.
// Only absolute http and https addresses go out; "file://" works only for a request made
// as a local read (an address the launcher built itself). Any other address is not sent:
// the request fails at once as a connection error, with one warning naming the address.
// A server's address, its redirects included, never leads to a file.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/platform/network_pump.h"
#include "hotlaunch/platform/scheduler.h"
#include "hotlaunch/platform/task.h"

namespace hotlaunch::platform {

enum class HttpResult {
  InProgress,
  Success,
  ConnectionError,      // no connection, reset, time-out, the low-speed limit
  ProtocolError,        // an HTTP error status (400 and above)
  DataProcessingError,  // the download handler refused a piece
};

std::string_view HttpResultName(HttpResult result);

class DownloadHandler {
 public:
  virtual ~DownloadHandler() = default;
  // Once, before the first piece, when the server announced a Content-Length.
  virtual void ReceiveContentLength(uint64_t length) = 0;
  // A piece of the body; false stops the transfer (DataProcessingError).
  virtual bool ReceiveData(const uint8_t* data, size_t length) = 0;
  // Once, after the last piece of a body that arrived whole.
  virtual void CompleteContent() = 0;
};

class HttpRequest;

// The transport behind requests; the engine pumps it in its network phase.
class HttpClient : public NetworkPump {
 public:
  struct Settings {
    long connectTimeoutMs = 10'000;
    // Slower than this for that long ends the transfer: a drip or a stall cannot hold a
    // request for ever, and a working phone network, even a poor 2G link, moves several
    // times this.
    long lowSpeedLimitBytesPerSecond = 1024;
    long lowSpeedTimeSeconds = 30;
    long maxRedirects = 8;
    // Whole-request deadlines that callers give their requests: the small ones (version
    // file, version query, reports) and the manifest.
    long smallRequestDeadlineMs = 30'000;
    long manifestDeadlineMs = 300'000;
    // Certificates (a PEM file) to trust instead of the system's; empty trusts the system's.
    // Peers are verified either way.
    std::string caFile{};
    // HTTP/2 is offered on https (ALPN), and requests to one host share one connection
    // there; a host that does not pick it gets HTTP/1.1. Cleartext http speaks HTTP/1.1
    // unless this is set: then HTTP/2 from the first byte ("prior knowledge"), for a host
    // known to take it; one that does not fails every request. (The desktop client needs
    // libcurl 8.0 or later for it, and stays on HTTP/1.1 with a warning otherwise.)
    bool http2PriorKnowledge = false;
  };
  virtual void SetSettings(const Settings& settings) = 0;
  virtual const Settings& GetSettings() const = 0;
  // Starts a transfer; the client calls the request's Deliver/Finish as it goes.
  virtual void Start(HttpRequest& request) = 0;
  virtual void Cancel(HttpRequest& request) = 0;
  // Transfers started and not yet finished.
  virtual size_t InFlight() const = 0;

  // Buffers of HttpRequest::kChunkSize bytes for streaming downloads, reused from one
  // request to the next so that streaming many files allocates (and faults in) nothing.
  std::unique_ptr<uint8_t[]> TakeChunkBuffer();
  void ReturnChunkBuffer(std::unique_ptr<uint8_t[]> buffer);

 private:
  std::vector<std::unique_ptr<uint8_t[]>> spareChunks_;
};

// Escapes the bytes a URL cannot carry, leaving everything else (and %XX) as it is.
std::string EscapeUrlForTransport(std::string_view url);
// A path (or a part of one) as it stands in an address: every byte but the unreserved
// ones and "/" as %XX, so that "#", "?" and "%" in a file name stay part of the name.
std::string EscapeUrlPath(std::string_view path);
// The "file://" address of a local path.
std::string FileUrl(std::string_view path);
// Whether `url` begins with "http://" or "https://" (or, when `allowFile`, "file://"),
// the scheme in any letter case.
bool IsFetchableAddress(std::string_view url, bool allowFile = false);

class HttpRequest {
 public:
  static constexpr size_t kChunkSize = 1'048'576;
  // Pieces of at least this size reach a download handler as the transport gave them.
  static constexpr size_t kDirectPieceBytes = 64 * 1024;
  // What a streaming request keeps of an error page.
  static constexpr size_t kMaxErrorPageBytes = 65'536;

  enum class Origin {
    Web,        // an address of a server or built from one: http and https only
    LocalRead,  // an address the launcher built for a local read: "file://" too
  };
  explicit HttpRequest(std::string url, Origin origin = Origin::Web);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Streams the body of a successful response to `handler` (not owned) instead of memory.
  void SetDownloadHandler(DownloadHandler* handler) { handler_ = handler; }
  // An in-memory body (or an error page) larger than this ends the request as an error.
  void SetMaxBodyBytes(size_t bytes) { maxBodyBytes_ = bytes; }
  // The whole request, connection included, must end within this; 0 sets no deadline.
  void SetDeadlineMs(long ms) { deadlineMs_ = ms; }
  // Asks for bytes `first` to `last` (both included) of the resource only. A host that
  // serves the range answers 206; one that ignores it (or a client that cannot ask: the
  // browser's) answers 200 with the whole resource, so the caller looks at responseCode()
  // and the length before it trusts what came.
  void SetRange(int64_t first, int64_t last) {
    rangeFirst_ = first;
    rangeLast_ = last;
  }
  bool HasRange() const { return rangeFirst_ >= 0; }
  int64_t rangeFirst() const { return rangeFirst_; }
  int64_t rangeLast() const { return rangeLast_; }

  struct SendAwaiter {
    HttpRequest& request;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
      static_assert(std::is_base_of_v<detail::TaskPromiseBase, P>, "only tasks can send");
      return request.Begin(handle, &handle.promise());
    }
    void await_resume() noexcept { request.EndWait(); }
  };
  // Starts the transfer; co_await it to wait for completion.
  [[nodiscard]] SendAwaiter Send() { return SendAwaiter{*this}; }

  const std::string& url() const { return url_; }
  bool allowsFile() const { return origin_ == Origin::LocalRead; }
  long deadlineMs() const { return deadlineMs_; }
  bool isDone() const { return result_ != HttpResult::InProgress && started_; }
  HttpResult result() const { return result_; }
  long responseCode() const { return responseCode_; }
  const std::string& error() const { return error_; }
  // Whether a response arrived at all (an empty body counts).
  bool HasResponseData() const { return gotResponse_; }
  // Whether the address was refused before anything went out (see the top of this file).
  bool NotSent() const { return notSent_; }
  // Whether the body ran past SetMaxBodyBytes (or an error page past its cap) and the
  // request ended there.
  bool BodyTooLarge() const { return tooLarge_; }
  // The body of an in-memory download, or of an error response.
  const std::string& text() const { return body_; }
  // The body moved out (text() is empty afterwards).
  std::string TakeText() { return std::move(body_); }

  // --- for the client ---
  // A response began (status 0 for file:// addresses).
  void DeliverStatus(long code, std::string statusLine);
  void DeliverContentLength(uint64_t length);
  bool DeliverBody(const char* data, size_t length);
  void Finish(HttpResult result, std::string error);
  void* clientData = nullptr;

 private:
  bool Begin(std::coroutine_handle<> handle, detail::TaskPromiseBase* promise);
  void EndWait();
  bool Streaming() const { return handler_ && responseCode_ < 400; }
  // Whether the client told of a response.
  bool StatusDelivered() const { return gotResponse_; }
  bool FlushChunk();
  void ReleaseChunk();
  void AppendToBody(const char* data, size_t length);
  void JoinBodyPieces();
  // An in-memory body of unknown length past this size grows in pieces of it.
  static constexpr size_t kBodyPieceBytes = 8u << 20;

  std::string url_;
  Origin origin_;
  size_t maxBodyBytes_ = SIZE_MAX;
  long deadlineMs_ = 0;
  int64_t rangeFirst_ = -1;  // -1: the whole resource
  int64_t rangeLast_ = -1;
  bool tooLarge_ = false;
  bool notSent_ = false;
  HttpClient* client_ = nullptr;
  DownloadHandler* handler_ = nullptr;
  bool started_ = false;
  bool lengthDelivered_ = false;
  HttpResult result_ = HttpResult::InProgress;
  long responseCode_ = 0;
  bool gotResponse_ = false;
  std::string statusLine_;
  std::string error_;
  std::string body_;
  std::vector<std::string> bodyPieces_;  // what follows body_, until Finish joins them
  size_t bodyBytes_ = 0;                 // in body_ and its pieces
  std::unique_ptr<uint8_t[]> chunk_;
  size_t chunkUsed_ = 0;
  Scheduler::WaitId waitId_ = 0;
  detail::TaskPromiseBase* waiter_ = nullptr;
};

}  // namespace hotlaunch::platform
