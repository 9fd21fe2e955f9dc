/*
 * Matches a request against the script as soon as it starts, but answers it only when the network
 * phase pumps the queue. Start picks a scripted reply, a file or neither and queues the choice
 * with its own copy of the reply; Pump takes entries from the front and delivers the answers.
 * Cancel takes a request out of the queue, and VerifyAndClear reports expectations with a count
 * left over.
 */
#include "hotlaunch/ports/testing/scripted_http_client.h"

#include <algorithm>

#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/file_system.h"

namespace hotlaunch::platform::testing {

namespace {
constexpr std::string_view kFileScheme = "file://";

// A file:// address read from the engine's file system, as the transport reads it from disk.
void AnswerFromFile(HttpRequest& request) {
  const std::string path = PercentDecode(request.url().substr(kFileScheme.size()));
  std::optional<std::string> bytes;
  try {
    bytes = Engine::Current().GetFileSystem().ReadFile(path);
  } catch (const std::exception& e) {
    request.Finish(HttpResult::ConnectionError, e.what());
    return;
  }
  if (!bytes) {
    request.Finish(HttpResult::ConnectionError, "Couldn't open file " + path);
    return;
  }
  request.DeliverStatus(0, "");
  request.DeliverContentLength(bytes->size());
  if (!bytes->empty() && !request.DeliverBody(bytes->data(), bytes->size())) {
    request.Finish(HttpResult::DataProcessingError, "the download handler refused the data");
    return;
  }
  request.Finish(HttpResult::Success, "");
}

// A range of a whole reply, as a static host cuts it: 206 and the bytes asked for (up to the
// last one there is), or 416 for a range that begins past the end.
ScriptedHttpClient::Reply RangeOf(const HttpRequest& request, ScriptedHttpClient::Reply reply) {
  if (!request.HasRange() || reply.status != 200) return reply;
  const auto size = static_cast<int64_t>(reply.body.size());
  // The fault is kept, so a scripted connection error also hits a range past the end. An empty
  // body has no first byte, so a range from 0 gets 416 too.
  if (request.rangeFirst() >= size) return {.status = 416, .body = {}, .fault = reply.fault};
  // Both ends are inclusive: of a 10-byte body, range 4 to 99 gives last 9 and the 6 bytes from
  // offset 4.
  const int64_t last = std::min(request.rangeLast(), size - 1);
  reply.status = 206;
  reply.body = reply.body.substr(static_cast<size_t>(request.rangeFirst()),
                                 static_cast<size_t>(last - request.rangeFirst() + 1));
  return reply;
}

void AnswerWith(HttpRequest& request, const ScriptedHttpClient::Reply& whole) {
  using Fault = ScriptedHttpClient::Reply::Fault;
  // The range is cut before the fault applies, so ShortBody halves the range: a 6-byte range
  // announces a length of 6 and delivers 3.
  const ScriptedHttpClient::Reply reply = RangeOf(request, whole);
  if (reply.fault == Fault::ConnectionError) {
    request.Finish(HttpResult::ConnectionError, "scripted connection error");
    return;
  }
  request.DeliverStatus(reply.status, "HTTP/1.1 " + std::to_string(reply.status));
  if (reply.status < 400) request.DeliverContentLength(reply.body.size());
  const size_t sent = reply.fault == Fault::ShortBody ? reply.body.size() / 2 : reply.body.size();
  if (sent > 0 && !request.DeliverBody(reply.body.data(), sent)) {
    request.Finish(HttpResult::DataProcessingError, "the download handler refused the data");
    return;
  }
  if (reply.fault == Fault::ShortBody)
    request.Finish(HttpResult::ConnectionError,
                   "transfer closed with outstanding read data remaining");
  else
    request.Finish(reply.status >= 400 ? HttpResult::ProtocolError : HttpResult::Success, "");
}
}  // namespace

ScriptedHttpClient::~ScriptedHttpClient() {
  // This can call fail_, so whatever the callback refers to must outlive the client.
  VerifyAndClear();
}

bool ScriptedHttpClient::Matches(std::string_view scripted, std::string_view url) {
  // The scripted address is escaped before comparing, while url is taken as it was sent, so a test
  // can write its addresses unescaped.
  const std::string address = EscapeUrlForTransport(scripted);
  if (address.find('?') != std::string::npos) return url == address;
  return url.substr(0, url.find('?')) == address;
}

void ScriptedHttpClient::Expect(std::string address, Reply reply, int times) {
  expected_.push_back({std::move(address), std::move(reply), times, times});
}

void ScriptedHttpClient::Allow(std::string address, Reply reply) {
  // Compared as text, not with Matches, so an Allow with a query and one without it stay side by
  // side.
  std::erase_if(allowed_, [&](const Scripted& s) { return s.address == address; });
  allowed_.push_back({std::move(address), std::move(reply)});
}

void ScriptedHttpClient::VerifyAndClear() {
  for (const Scripted& e : expected_)
    if (e.remaining > 0)
      fail_("expected request never came: " + e.address + " (" + std::to_string(e.remaining) +
            " of " + std::to_string(e.times) + " missing)");
  expected_.clear();
}

int ScriptedHttpClient::CountOf(std::string_view address) const {
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const std::string& url) { return Matches(address, url); }));
}

void ScriptedHttpClient::Start(HttpRequest& request) {
  const std::string& url = request.url();
  requests_.push_back(url);
  Pending pending{&request, {}, Source::Unexpected};
  for (Scripted& e : expected_) {
    if (e.remaining > 0 && Matches(e.address, url)) {
      --e.remaining;
      pending = {&request, e.reply, Source::Script};
      break;
    }
  }
  if (pending.source == Source::Unexpected) {
    // There is no break: when several allowed addresses match, the one added last answers.
    for (const Scripted& a : allowed_)
      if (Matches(a.address, url)) pending = {&request, a.reply, Source::Script};
  }
  if (pending.source == Source::Unexpected && url.rfind(kFileScheme, 0) == 0)
    pending.source = Source::File;
  if (pending.source == Source::Unexpected) fail_("unexpected request: " + url);
  // An unexpected request is queued too, so it still gets its completion from Pump.
  queued_.push_back(std::move(pending));
}

void ScriptedHttpClient::Cancel(HttpRequest& request) {
  // The queue holds plain pointers, so a request freed while waiting must be cancelled first.
  std::erase_if(queued_, [&](const Pending& p) { return p.request == &request; });
}

void ScriptedHttpClient::Pump(std::chrono::steady_clock::time_point until) {
  // The requests waiting when the phase began are answered; those their tasks send in
  // turn only while there is time left, as a transport would.
  size_t waiting = queued_.size();
  // With until already past and two requests queued, both are answered, and one started meanwhile
  // stays queued for the next Pump.
  while (!queued_.empty() && (waiting > 0 || std::chrono::steady_clock::now() < until)) {
    if (waiting > 0) --waiting;
    // Taken out before answering, because callbacks can reach Start or Cancel and change queued_
    // under a reference.
    Pending next = std::move(queued_.front());
    queued_.erase(queued_.begin());
    // Finishing wakes the task, which may free the request: nothing touches it afterwards.
    switch (next.source) {
      case Source::Script:
        AnswerWith(*next.request, next.reply);
        break;
      case Source::File:
        AnswerFromFile(*next.request);
        break;
      case Source::Unexpected:
        next.request->Finish(HttpResult::ConnectionError, "no script for " + next.request->url());
        break;
    }
  }
}

}  // namespace hotlaunch::platform::testing
