#include "hotlaunch/ports/web/fetch_http_client.h"

#include <emscripten.h>

#include <cstdint>

// The page's side. Each transfer is a fetch with an AbortController (deadlines, time-outs
// and cancels abort it); what it yields goes on one queue that Pump drains. After a piece,
// an end or a failure the page asks the host for a network phase
// (Module.hotlaunchNetworkPhase), once per burst of events.
// clang-format off
EM_JS(void, hotlaunch_fetch_start, (int id, const char* urlText, double deadlineMs,
                                    double connectTimeoutMs, double lowSpeedBytes,
                                    double lowSpeedSeconds), {
  const F = Module["hotlaunchFetch"] || (Module["hotlaunchFetch"] = {live: new Map(), events: [], due: false});
  const url = UTF8ToString(urlText);
  const push = (event) => {
    F.events.push(event);
    // A status alone resumes no task: it waits on the queue for the body's first piece.
    if (F.due || event.kind === 1) return;
    F.due = true;
    queueMicrotask(() => {
      F.due = false;
      if (Module["hotlaunchNetworkPhase"]) Module["hotlaunchNetworkPhase"]();
    });
  };
  const controller = new AbortController();
  const t = {controller, why: "", timers: []};
  const stop = (why) => { if (!t.why) { t.why = why; controller.abort(); } };
  F.live.set(id, t);
  if (deadlineMs > 0)
    t.timers.push(setTimeout(() => stop("the request took longer than its deadline of " + deadlineMs + " ms"), deadlineMs));
  let responded = false;
  if (connectTimeoutMs > 0)
    t.timers.push(setTimeout(() => { if (!responded) stop("no response within " + connectTimeoutMs + " ms"); }, connectTimeoutMs));
  let bytesThisSecond = 0, slowSeconds = 0;
  (async () => {
    try {
      const response = await fetch(url, {signal: controller.signal, redirect: "follow"});
      responded = true;
      const header = response.headers.get("Content-Length");
      const encoded = response.headers.get("Content-Encoding");
      const length = header !== null && !encoded && header.trim() !== "" &&
                     Number.isSafeInteger(Number(header)) ? Number(header) : -1;
      push({id, kind: 1, code: response.status,
            text: ("HTTP " + response.status + " " + response.statusText).trim(), length});
      if (lowSpeedBytes > 0 && lowSpeedSeconds > 0)
        t.timers.push(setInterval(() => {
          slowSeconds = bytesThisSecond < lowSpeedBytes ? slowSeconds + 1 : 0;
          bytesThisSecond = 0;
          if (slowSeconds >= lowSpeedSeconds)
            stop("slower than " + lowSpeedBytes + " bytes/s for " + lowSpeedSeconds + " s");
        }, 1000));
      if (response.body) {
        const reader = response.body.getReader();
        // A body whose announced length has arrived is whole: the stream's own end comes a
        // task later, a few ms a request that the launch would wait for.
        let received = 0;
        while (length < 0 || received < length) {
          const {done, value} = await reader.read();
          if (done) break;
          bytesThisSecond += value.length;
          received += value.length;
          push({id, kind: 2, data: value, at: 0});
        }
      }
      push({id, kind: 3});
    } catch (e) {
      push({id, kind: 4, text: t.why ? t.why :
            "the browser could not fetch " + url.split("?")[0] + " (" + (e && e.message || e) +
            "): no connection, a refused or blocked address, or no CORS permission for this page"});
    } finally {
      for (const timer of t.timers) { clearTimeout(timer); clearInterval(timer); }
    }
  })();
});

EM_JS(void, hotlaunch_fetch_cancel, (int id), {
  const F = Module["hotlaunchFetch"];
  const t = F && F.live.get(id);
  if (!t) return;
  F.live.delete(id);
  if (!t.why) { t.why = "cancelled"; t.controller.abort(); }
});

// The next event: its kind (0 when none is left), with its request, status, length and the
// bytes or text it carries written to `meta` and `buffer`. A piece larger than the buffer
// comes out in several.
EM_JS(int, hotlaunch_fetch_next, (double* meta, char* buffer, int size), {
  const F = Module["hotlaunchFetch"];
  if (!F) return 0;
  for (;;) {
    const event = F.events[0];
    if (!event) return 0;
    if (!F.live.has(event.id)) { F.events.shift(); continue; }
    HEAPF64[(meta >> 3)] = event.id;
    if (event.kind === 2) {
      const n = Math.min(size, event.data.length - event.at);
      HEAPU8.set(event.data.subarray(event.at, event.at + n), buffer);
      event.at += n;
      if (event.at >= event.data.length) F.events.shift();
      HEAPF64[(meta >> 3) + 1] = n;
      return 2;
    }
    F.events.shift();
    if (event.kind >= 3) F.live.delete(event.id);
    HEAPF64[(meta >> 3) + 1] = event.code || 0;
    HEAPF64[(meta >> 3) + 2] = event.length === undefined ? -1 : event.length;
    stringToUTF8(event.text || "", buffer, size);
    return event.kind;
  }
});
// clang-format on

namespace hotlaunch::platform {

namespace {
constexpr size_t kPieceBytes = 256 * 1024;
enum EventKind { kNone = 0, kStatus = 1, kData = 2, kDone = 3, kFailed = 4 };
}  // namespace

FetchHttpClient::FetchHttpClient() : buffer_(kPieceBytes) {}

FetchHttpClient::~FetchHttpClient() {
  for (const auto& [id, request] : live_) hotlaunch_fetch_cancel(id);
}

void FetchHttpClient::Start(HttpRequest& request) {
  if (!IsFetchableAddress(request.url())) {
    // A local read: the page has no files of the app to read.
    request.Finish(HttpResult::ConnectionError,
                   "the web build reads no local files: " + request.url().substr(0, 200));
    return;
  }
  const int id = nextId_++;
  request.clientData = reinterpret_cast<void*>(static_cast<intptr_t>(id));
  live_[id] = &request;
  hotlaunch_fetch_start(id, request.url().c_str(), static_cast<double>(request.deadlineMs()),
                        static_cast<double>(settings_.connectTimeoutMs),
                        static_cast<double>(settings_.lowSpeedLimitBytesPerSecond),
                        static_cast<double>(settings_.lowSpeedTimeSeconds));
}

void FetchHttpClient::Cancel(HttpRequest& request) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(request.clientData));
  if (live_.erase(id)) hotlaunch_fetch_cancel(id);
}

HttpRequest* FetchHttpClient::Live(int id) {
  auto found = live_.find(id);
  return found == live_.end() ? nullptr : found->second;
}

void FetchHttpClient::Finish(int id, HttpResult result, std::string error) {
  HttpRequest* request = Live(id);
  if (!request) return;
  live_.erase(id);
  request->Finish(result, std::move(error));  // may resume a task that frees the request
}

void FetchHttpClient::Pump(std::chrono::steady_clock::time_point) {
  double meta[3] = {0, 0, 0};
  for (;;) {
    const int kind = hotlaunch_fetch_next(meta, buffer_.data(), static_cast<int>(buffer_.size()));
    if (kind == kNone) return;
    const int id = static_cast<int>(meta[0]);
    HttpRequest* request = Live(id);
    if (!request) continue;
    switch (kind) {
      case kStatus: {
        const long code = static_cast<long>(meta[1]);
        request->DeliverStatus(code, std::string(buffer_.data()));
        if (code < 400 && meta[2] >= 0)
          request->DeliverContentLength(static_cast<uint64_t>(meta[2]));
        break;
      }
      case kData:
        if (!request->DeliverBody(buffer_.data(), static_cast<size_t>(meta[1]))) {
          hotlaunch_fetch_cancel(id);
          Finish(id, HttpResult::DataProcessingError, "the download handler refused the data");
        }
        break;
      case kDone:
        Finish(id, request->responseCode() >= 400 ? HttpResult::ProtocolError : HttpResult::Success,
               "");
        break;
      default:
        Finish(id, HttpResult::ConnectionError, std::string(buffer_.data()));
        break;
    }
  }
}

}  // namespace hotlaunch::platform
