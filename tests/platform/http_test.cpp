/*
 * Runs HttpRequest and the engine's HttpClient against a loopback server whose handlers are
 * lambdas in the tests themselves. A test registers its handlers, starts the server, then sends a
 * request from a coroutine and steps the host's frames until a flag says the coroutine got past
 * its co_await. After that it compares the request's result, error and text with what the server
 * recorded, the warnings in the host's log or what a Recorder received. The handlers share
 * counters and strings with the test body by reference, so those must outlive the handlers that
 * write them.
 */
#include "hotlaunch/platform/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "hotlaunch/ports/testing/test_host.h"
#include "support/loopback_server.h"
#include "support/sanitizers.h"

namespace hotlaunch::platform {
namespace {

using testing::TestHost;
using testsupport::LoopbackServer;
using LogLevel = platform::LogLevel;

// Adds nothing to Component: it is there because a coroutine is started on a component, and
// because destroying its object is how one test ends a waiting task.
class Owner : public Component {};

// Member order matters. Members are destroyed in reverse, so the host and its engine go before the
// server they talk to, and owner is a reference into the host's scene, so it has to be initialised
// after host.
struct HttpFixture : ::testing::Test {
  LoopbackServer server;
  TestHost host;
  Owner& owner = host.engine().GetScene().CreateGameObject("owner").AddComponent<Owner>();

  // Sends one GET from a task and steps frames until it has completed.
  std::unique_ptr<HttpRequest> Fetch(const std::string& url, DownloadHandler* handler = nullptr,
                                     HttpRequest::Origin origin = HttpRequest::Origin::Web) {
    // On the heap, so the coroutine's reference to the request stays good when ownership passes to
    // the caller.
    auto request = std::make_unique<HttpRequest>(url, origin);
    request->SetDownloadHandler(handler);
    bool done = false;
    // The lambda captures nothing and takes what it needs as parameters: captures would live in
    // the lambda object, not in the coroutine's frame. The parameters are references, so the
    // request and the flag have to stay alive until the coroutine has finished.
    auto send = [](HttpRequest& r, bool& flag) -> Task<void> {
      co_await r.Send();
      flag = true;
    };
    owner.StartCoroutine(send(*request, done));
    // EXPECT and not ASSERT, because an ASSERT needs a function that returns void and this one
    // hands back the request.
    EXPECT_TRUE(host.StepUntil([&] { return done; })) << url;
    return request;
  }
};

// Records what a streaming download receives.
struct Recorder : DownloadHandler {
  // A list and not one value, so that a length announced twice would show.
  std::vector<uint64_t> lengths;
  std::vector<size_t> pieces;
  std::string body;
  int completions = 0;
  // The body size from which ReceiveData answers false. The default is out of reach, so nothing is
  // refused; with 1, the first piece that holds any byte is refused.
  size_t refuseAfter = SIZE_MAX;
  void ReceiveContentLength(uint64_t length) override { lengths.push_back(length); }
  bool ReceiveData(const uint8_t* data, size_t length) override {
    pieces.push_back(length);
    body.append(reinterpret_cast<const char*>(data), length);
    // The piece is recorded before the answer is given, so a refused piece still counts in pieces
    // and body.
    return body.size() < refuseAfter;
  }
  void CompleteContent() override { ++completions; }
};

TEST_F(HttpFixture, InMemoryGetAndStatusKinds) {
  server.server().Get("/hello",
                      [](const auto&, auto& res) { res.set_content("hi there", "text/plain"); });
  server.server().Get("/empty", [](const auto&, auto& res) { res.set_content("", "text/plain"); });
  server.server().Get("/boom", [](const auto&, auto& res) {
    res.status = 500;
    res.set_content("broken", "text/plain");
  });
  server.Start();
  auto ok = Fetch(server.Base() + "hello");
  EXPECT_EQ(ok->result(), HttpResult::Success);
  EXPECT_EQ(ok->responseCode(), 200);
  EXPECT_EQ(ok->text(), "hi there");
  auto empty = Fetch(server.Base() + "empty");
  EXPECT_EQ(empty->result(), HttpResult::Success);
  EXPECT_TRUE(empty->HasResponseData());  // an empty body counts as data
  // A 404 and a 500 both end as ProtocolError: the server did answer, so the status code is set,
  // the error text is the status line, and the body of the error page can still be read through
  // text().
  auto missing = Fetch(server.Base() + "nothing-here");
  EXPECT_EQ(missing->result(), HttpResult::ProtocolError);
  EXPECT_EQ(missing->responseCode(), 404);
  EXPECT_EQ(missing->error(), "HTTP/1.1 404 Not Found");
  auto failed = Fetch(server.Base() + "boom");
  EXPECT_EQ(failed->result(), HttpResult::ProtocolError);
  EXPECT_EQ(failed->text(), "broken");
}

TEST_F(HttpFixture, ConnectionErrorHasNoResponseData) {
  server.Start();
  // The address is taken while the server is up and used after it stopped, so the connection goes
  // to a port where this server no longer listens.
  const std::string closed = server.Base();
  server.Stop();
  auto r = Fetch(closed + "x");
  EXPECT_EQ(r->result(), HttpResult::ConnectionError);
  EXPECT_FALSE(r->HasResponseData());
  EXPECT_FALSE(r->error().empty());
}

TEST_F(HttpFixture, StreamedBodyArrivesInPiecesOfAtMostOneMebibyte) {
  // Three full chunks and a rest of 12345 bytes: the body cannot fit in fewer than four pieces,
  // and its last bytes do not fill a chunk.
  const std::string big(3 * HttpRequest::kChunkSize + 12345, 'z');
  server.server().Get(
      "/big", [&](const auto&, auto& res) { res.set_content(big, "application/octet-stream"); });
  server.server().Get("/missing.bin", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  server.Start();
  Recorder rec;
  auto r = Fetch(server.Base() + "big", &rec);
  EXPECT_EQ(r->result(), HttpResult::Success);
  EXPECT_EQ(rec.lengths, std::vector<uint64_t>{big.size()});
  EXPECT_EQ(rec.body, big);
  EXPECT_EQ(rec.completions, 1);
  for (size_t piece : rec.pieces) EXPECT_LE(piece, HttpRequest::kChunkSize);
  // With a handler set the body goes to the handler alone, and the request keeps no copy.
  EXPECT_TRUE(r->text().empty());

  Recorder error;  // an error page never reaches the handler
  auto e = Fetch(server.Base() + "missing.bin", &error);
  EXPECT_EQ(e->result(), HttpResult::ProtocolError);
  EXPECT_TRUE(error.body.empty());
  EXPECT_EQ(error.completions, 0);
}

TEST_F(HttpFixture, RefusedPieceStopsTheTransfer) {
  // Eight chunks, so plenty of the body is still to come when the first piece is refused.
  const std::string big(8 * HttpRequest::kChunkSize, 'q');
  server.server().Get(
      "/big", [&](const auto&, auto& res) { res.set_content(big, "application/octet-stream"); });
  server.Start();
  Recorder rec;
  rec.refuseAfter = 1;
  auto r = Fetch(server.Base() + "big", &rec);
  EXPECT_EQ(r->result(), HttpResult::DataProcessingError);
  // One piece shows that nothing more was offered after the refusal, and the zero completions that
  // a refused download is not reported to its handler as complete.
  EXPECT_EQ(rec.pieces.size(), 1u);
  EXPECT_EQ(rec.completions, 0);
}

TEST_F(HttpFixture, FileAddressesWorkForLocalReads) {
  // The name has a space in it, and the address below carries it unescaped.
  const auto file = host.storage() / "local file.txt";
  std::ofstream(file) << "from disk";
  auto r = Fetch("file://" + file.string(), nullptr, HttpRequest::Origin::LocalRead);
  EXPECT_EQ(r->result(), HttpResult::Success);
  EXPECT_EQ(r->text(), "from disk");
  EXPECT_TRUE(r->HasResponseData());
  auto missing = Fetch("file://" + (host.storage() / "absent").string(), nullptr,
                       HttpRequest::Origin::LocalRead);
  EXPECT_NE(missing->result(), HttpResult::Success);

  // A storage path with "#" or "%41" in it: its file address carries them escaped.
  const auto odd = host.storage() / "data#1%41" / "a?b.txt";
  std::filesystem::create_directories(odd.parent_path());
  std::ofstream(odd) << "odd";
  // "#" becomes %23, "?" becomes %3F and "%" becomes %25, so "%41" turns into "%2541"; the slashes
  // stay. Left as they are, "#" and "?" would end the path and "%41" would be read as "A", which
  // names another file.
  EXPECT_EQ(FileUrl("/x/data#1%41/a?b.txt"), "file:///x/data%231%2541/a%3Fb.txt");
  auto escaped = Fetch(FileUrl(odd.string()), nullptr, HttpRequest::Origin::LocalRead);
  EXPECT_EQ(escaped->result(), HttpResult::Success) << escaped->error();
  EXPECT_EQ(escaped->text(), "odd");
}

// A local read longer than a network phase is not held back for the next frame: a file
// read cannot pause, and holding it back failed it.
TEST_F(HttpFixture, ALargeLocalReadGoesThroughInOnePhase) {
  const auto file = host.storage() / "large.bin";
  const std::string bytes(64 * HttpRequest::kChunkSize, 'L');
  std::ofstream(file, std::ios::binary) << bytes;
  // The same file is read twice, once into the request's own memory and once through a handler,
  // since both ways have to take the whole file.
  auto whole = Fetch(FileUrl(file.string()), nullptr, HttpRequest::Origin::LocalRead);
  EXPECT_EQ(whole->result(), HttpResult::Success) << whole->error();
  EXPECT_EQ(whole->text().size(), bytes.size());
  Recorder rec;
  auto streamed = Fetch(FileUrl(file.string()), &rec, HttpRequest::Origin::LocalRead);
  EXPECT_EQ(streamed->result(), HttpResult::Success) << streamed->error();
  EXPECT_EQ(rec.body.size(), bytes.size());
  EXPECT_EQ(rec.completions, 1);
}

// Only absolute http(s) addresses go out; a file address only for a local read. Anything
// else fails at once, before the transport sees it, with one warning naming the address
// (without its query, which may carry a signature).
TEST_F(HttpFixture, AddressesThatAreNotAbsoluteAreNotSent) {
  server.server().Get("/ok", [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
  server.server().Get("/to-file", [](const auto&, auto& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/hostname");
  });
  server.Start();
  const auto file = host.storage() / "f.txt";
  std::ofstream(file) << "file";
  const std::string port = std::to_string(server.port());
  using Origin = HttpRequest::Origin;
  struct Case {
    std::string url;
    Origin origin;
    bool sent;  // reached the transport
    bool succeeds;
    std::string shown;  // the address the warning names
  };
  const Case cases[] = {
      {"StreamingAssets/updatever.txt?v=1", Origin::Web, false, false,
       "StreamingAssets/updatever.txt"},
      {"client/getVersion?appVer=1&sign=abc", Origin::Web, false, false, "client/getVersion"},
      {"log?data=x&sign=y", Origin::Web, false, false, "log"},
      {"127.0.0.1:" + port + "/ok", Origin::Web, false, false, "127.0.0.1:" + port + "/ok"},
      {"//127.0.0.1:" + port + "/ok", Origin::Web, false, false, "//127.0.0.1:" + port + "/ok"},
      {"ftp://127.0.0.1/x", Origin::Web, false, false, "ftp://127.0.0.1/x"},
      {"file://" + file.string(), Origin::Web, false, false, "file://" + file.string()},
      {"FILE://" + file.string(), Origin::Web, false, false, "FILE://" + file.string()},
      {"", Origin::Web, false, false, ""},
      {"ftp://127.0.0.1/x", Origin::LocalRead, false, false, "ftp://127.0.0.1/x"},
      {"StreamingAssets/aot.unity3d", Origin::LocalRead, false, false,
       "StreamingAssets/aot.unity3d"},
      {"http://127.0.0.1:" + port + "/ok", Origin::Web, true, true, ""},
      {"HTTP://127.0.0.1:" + port + "/ok", Origin::Web, true, true, ""},
      {"file://" + file.string(), Origin::LocalRead, true, true, ""},
      {"https://127.0.0.1:" + port + "/ok", Origin::Web, true, false, ""},  // no TLS there
      {"http://127.0.0.1:" + port + "/to-file", Origin::Web, true, false, ""},
      {"http://127.0.0.1:" + port + "/to-file", Origin::LocalRead, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The log keeps the warnings of earlier rows, so each row is judged by how many were added
    // since this count.
    const size_t warningsBefore = host.log().Texts(LogLevel::Warning).size();
    auto r = Fetch(c.url, nullptr, c.origin);
    EXPECT_EQ(r->NotSent(), !c.sent);
    EXPECT_EQ(r->result() == HttpResult::Success, c.succeeds) << r->error();
    auto warnings = host.log().Texts(LogLevel::Warning);
    if (!c.sent) {
      // An unsent request has the same result as a failed connection; NotSent() is what tells the
      // two apart.
      EXPECT_EQ(r->result(), HttpResult::ConnectionError);
      ASSERT_EQ(warnings.size(), warningsBefore + 1);
      // For "log?data=x&sign=y" from the web this gives: request not sent: "log" is not an
      // absolute http or https address. A local read names "http, https or file" instead. The log
      // and the request's error must carry the same text.
      const std::string expected =
          "request not sent: \"" + c.shown + "\" is not an absolute " +
          (c.origin == Origin::Web ? "http or https" : "http, https or file") + " address";
      EXPECT_EQ(warnings.back(), expected);
      EXPECT_EQ(r->error(), expected);
      EXPECT_EQ(r->text(), "");
    } else {
      // A request that went out adds no warning, even when it failed.
      EXPECT_EQ(warnings.size(), warningsBefore);
    }
  }
  EXPECT_EQ(host.engine().GetHttp().InFlight(), 0u);
  // A redirect to a file is not followed, whatever the request's origin.
  auto requests = server.Requests();
  // Two rows ask for /to-file, one per origin. Finding both at the server shows that they failed
  // on the redirect and not because the first address was refused.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.path == "/to-file"; }),
            2);
}

TEST_F(HttpFixture, UnsafeBytesAreEscapedOnTheWayOnly) {
  // The handler fills this in before it answers, and the test reads it once the answer has
  // arrived.
  std::string seen;
  server.server().Get("/q", [&](const auto& req, auto& res) {
    seen = req.target;
    res.set_content("ok", "text/plain");
  });
  server.Start();
  // In the query a space becomes %20, the three UTF-8 bytes become %E4%B8%AD and "#" becomes %23;
  // a bare "#" would start a fragment and cut off the rest of the query. The "%2F" already there
  // stays as it is and does not turn into "%252F".
  auto r = Fetch(server.Base() + "q?deviceName=Pixel 7 \xE4\xB8\xAD#1&x=a%2Fb");
  EXPECT_EQ(r->result(), HttpResult::Success);
  EXPECT_EQ(seen, "/q?deviceName=Pixel%207%20%E4%B8%AD%231&x=a%2Fb");
  // Without a query before it, "#" does start a fragment and is left alone.
  EXPECT_EQ(EscapeUrlForTransport("http://h/p#frag"), "http://h/p#frag");
}

TEST_F(HttpFixture, SequentialRequestsReuseOneConnection) {
  server.server().Get("/n", [](const auto&, auto& res) { res.set_content("n", "text/plain"); });
  server.Start();
  // Each request is destroyed before the next one is made, so the connection has to be kept by the
  // client and not by the request.
  for (int i = 0; i < 5; ++i) Fetch(server.Base() + "n");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // The remote port is the client's end of the connection; the same port on all five requests
  // means that no second connection was opened.
  for (const auto& r : requests) EXPECT_EQ(r.remotePort, requests[0].remotePort);
}

TEST_F(HttpFixture, SilentEndpointEndsByTheLowSpeedLimit) {
  server.server().Get("/silent", [&](const auto&, auto& res) {
    server.StallFor(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  server.Start();
  // Less than 1 byte per second over 1 second ends the transfer. The connect timeout plays no part
  // here, as the server accepts the connection and then says nothing.
  host.engine().GetHttp().SetSettings({.connectTimeoutMs = 2000,
                                       .lowSpeedLimitBytesPerSecond = 1,
                                       .lowSpeedTimeSeconds = 1,
                                       .maxRedirects = 8});
  auto started = std::chrono::steady_clock::now();
  auto r = Fetch(server.Base() + "silent");
  EXPECT_EQ(r->result(), HttpResult::ConnectionError);
  // Half of the server's 20 second stall: ending sooner means the limit cut the request off and
  // not the late answer, with room left for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(HttpFixture, DestroyingTheWaitingTaskCancelsItsRequest) {
  server.server().Get("/slow", [&](const auto&, auto& res) {
    server.StallFor(std::chrono::seconds(5));
    res.set_content("late", "text/plain");
  });
  server.Start();
  auto& object = host.engine().GetScene().CreateGameObject("doomed");
  auto& c = object.AddComponent<Owner>();
  bool resumed = false;
  // Unlike in Fetch, the request lives in the coroutine's own frame, so destroying the task
  // destroys the request too. The address is taken by value because the caller passes a temporary,
  // which is gone before the task ends.
  auto send = [](std::string url, bool& flag) -> Task<void> {
    HttpRequest request(url);
    co_await request.Send();
    flag = true;
  };
  c.StartCoroutine(send(server.Base() + "slow", resumed));
  // The request has to be under way before its object is destroyed, otherwise there would be
  // nothing to cancel.
  host.StepUntil(
      [&] { return server.RequestCount() > 0 || host.engine().GetHttp().InFlight() == 1; }, 2);
  EXPECT_EQ(host.engine().GetHttp().InFlight(), 1u);
  host.engine().GetScene().Destroy(object);
  host.Step(3);
  EXPECT_EQ(host.engine().GetHttp().InFlight(), 0u);
  // The flag is set after the co_await, so it stays false only if the destroyed task was not
  // resumed.
  EXPECT_FALSE(resumed);
}

// A body that never ends, in pieces of 64 KiB; counts what it sent.
void ServeEndless(LoopbackServer& server, const std::string& path, std::atomic<size_t>& sent,
                  int status = 200) {
  server.server().Get(path, [&server, &sent, status](const auto&, auto& res) {
    res.status = status;
    res.set_chunked_content_provider(
        "application/octet-stream", [&server, &sent](size_t, httplib::DataSink& sink) {
          static const std::string piece(65536, 'x');
          // Returning false ends the body, either because the server is shutting down or because
          // the client has gone. Without the first check a handler could go on writing while
          // Stop() is under way.
          if (server.Stopping() || !sink.write(piece.data(), piece.size())) return false;
          // Counts what the server handed over, which can be more than the client has taken in, as
          // some of it may still sit in socket buffers.
          sent += piece.size();
          return true;
        });
  });
}

TEST_F(HttpFixture, InMemoryBodiesAndErrorPagesStopAtTheirCap) {
  std::atomic<size_t> sentMemory{0}, sentPage{0};
  ServeEndless(server, "/endless", sentMemory);
  ServeEndless(server, "/endless-error", sentPage, 500);
  server.server().Get("/announced", [](const auto&, auto& res) {
    res.set_content(std::string(300'000, 'a'), "application/octet-stream");
  });
  server.server().Get("/fits", [](const auto&, auto& res) {
    res.set_content(std::string(1000, 'f'), "application/octet-stream");
  });
  server.Start();
  struct Case {
    const char* path;
    size_t cap;
    bool streaming;
    HttpResult result;
    std::string error;
  };
  // "fits" has exactly as many bytes as its cap allows, so the cap itself is still within bounds.
  // For "endless-error" the status decides the result: it stays ProtocolError although the page
  // was cut, and only the error text tells of the size.
  const Case cases[] = {
      {"endless", 1u << 20, false, HttpResult::DataProcessingError,
       "the body is larger than 1048576 bytes"},
      {"announced", 100'000, false, HttpResult::DataProcessingError,
       "the body is larger than 100000 bytes"},
      {"fits", 1000, false, HttpResult::Success, ""},
      // A streaming request keeps only the start of an error page, whatever its cap.
      {"endless-error", SIZE_MAX, true, HttpResult::ProtocolError,
       "the body is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder rec;
    auto request = std::make_unique<HttpRequest>(server.Base() + c.path);
    request->SetMaxBodyBytes(c.cap);
    if (c.streaming) request->SetDownloadHandler(&rec);
    bool done = false;
    auto send = [](HttpRequest& r, bool& flag) -> Task<void> {
      co_await r.Send();
      flag = true;
    };
    owner.StartCoroutine(send(*request, done));
    ASSERT_TRUE(host.StepUntil([&] { return done; }, 30));
    EXPECT_EQ(request->result(), c.result);
    EXPECT_EQ(request->error(), c.error);
    // The streaming row has no useful cap of its own (SIZE_MAX), so it is held to the fixed limit
    // for error pages.
    EXPECT_LE(request->text().size(), c.streaming ? HttpRequest::kMaxErrorPageBytes : c.cap);
    // Empty for two reasons: the in-memory rows have no handler attached, and the streaming row
    // gets an error page, which is kept from the handler.
    EXPECT_TRUE(rec.body.empty());
  }
  // The transfers ended near their caps: neither endless body ran on.
  EXPECT_LT(sentMemory.load(), 64u << 20);
  EXPECT_LT(sentPage.load(), 64u << 20);
  server.Stop();  // before the counters its handlers write go
}

using testsupport::kSanitized;

// The peak resident memory of this process so far, in bytes.
size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  // The kernel gives this line in kB. From "VmHWM:   1234 kB" the first six characters are
  // dropped, stoull skips the blanks and stops at " kB", and 1234 * 1024 gives 1263616 bytes.
  // Without such a line the function returns 0.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A body that grows past a power of two on its way to the cap: a string that doubles
// would hold 64 MiB and its copy at once, about twice the cap.
TEST_F(HttpFixture, AnEndlessInMemoryBodyPeaksNearItsCapNotAtTwiceIt) {
  std::atomic<size_t> sent{0};
  ServeEndless(server, "/endless", sent);
  server.server().Get("/announced", [](const auto&, auto& res) {
    res.set_content(std::string(40u << 20, 'a'), "application/octet-stream");
  });
  server.Start();
  // Just past 64 MiB, so a buffer that grows by doubling has to grow once more right before the
  // cap.
  constexpr size_t kCap = 65u << 20;
  // The peak belongs to the whole process and does not fall when memory is freed, so only its
  // growth from here on says something about this request.
  const size_t before = PeakResidentBytes();
  {
    HttpRequest request(server.Base() + "endless");
    request.SetMaxBodyBytes(kCap);
    bool done = false;
    auto send = [](HttpRequest& r, bool& flag) -> Task<void> {
      co_await r.Send();
      flag = true;
    };
    owner.StartCoroutine(send(request, done));
    ASSERT_TRUE(host.StepUntil([&] { return done; }, 60));
    EXPECT_TRUE(request.BodyTooLarge());
    // The piece that would pass the cap is not kept.
    EXPECT_LE(request.text().size(), kCap);
    // Within 1 MiB of the cap: the transfer must not give up early either, or the low peak would
    // prove nothing.
    EXPECT_GT(request.text().size(), kCap - (1u << 20));
  }
  const size_t grown = PeakResidentBytes() - before;
  std::printf("endless body, cap %zu MiB: peak grew by %.1f MiB (%.2f times the cap)\n", kCap >> 20,
              grown / 1048576.0, static_cast<double>(grown) / kCap);
  RecordProperty("peak_growth_mib", std::to_string(grown >> 20));
  // AddressSanitizer keeps freed memory aside for a while: its peak says nothing here.
  if (!kSanitized) {
    // 65 MiB * 8 / 5 is 104 MiB, between the one cap's worth a body needs and the 130 MiB of twice
    // the cap.
    EXPECT_LT(grown, kCap * 8 / 5) << "a doubling string peaks near twice the cap";
  }
  // A body whose length is announced lands in one piece of its size.
  auto announced = Fetch(server.Base() + "announced");
  EXPECT_EQ(announced->result(), HttpResult::Success);
  EXPECT_EQ(announced->text(), std::string(40u << 20, 'a'));
  // No spare capacity means the string was sized for the announced length and did not grow step by
  // step.
  EXPECT_EQ(announced->text().capacity(), announced->text().size());
  // The endless handler writes to sent, a local that goes before the fixture's server does, so the
  // server is stopped first.
  server.Stop();
}

TEST_F(HttpFixture, DripEndsByTheDeadlineOrTheSpeedFloor) {
  // One byte every 0.7 s: above a floor of 1 byte/s, so only a deadline or a real floor
  // ends it.
  server.server().Get("/drip", [&](const auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      if (server.Stopping() || !sink.write("d", 1)) return false;
      server.StallFor(std::chrono::milliseconds(700));
      return true;
    });
  });
  server.Start();
  HttpClient& http = host.engine().GetHttp();
  const HttpClient::Settings defaults = http.GetSettings();
  EXPECT_GE(defaults.lowSpeedLimitBytesPerSecond, 1024) << "a drip of 2 bytes/s passes the floor";

  HttpClient::Settings settings = defaults;
  // One byte every 0.7 s is about 1.4 bytes/s, far below the default floor, so a window of 2
  // seconds is enough to end the drip.
  settings.lowSpeedTimeSeconds = 2;  // the default floor, over a shorter window
  http.SetSettings(settings);
  auto floored = Fetch(server.Base() + "drip");
  EXPECT_EQ(floored->result(), HttpResult::ConnectionError);

  // The drip's 1.4 bytes/s stays above this floor, which leaves the deadline as the one limit it
  // runs into.
  settings.lowSpeedLimitBytesPerSecond = 1;  // no floor to speak of: the deadline ends it
  http.SetSettings(settings);
  auto request = std::make_unique<HttpRequest>(server.Base() + "drip");
  // Bytes go out at about 0, 0.7 and 1.4 s, so data is still arriving when the deadline passes: it
  // bounds the whole request and not the silence between bytes.
  request->SetDeadlineMs(1500);
  bool done = false;
  auto send = [](HttpRequest& r, bool& flag) -> Task<void> {
    co_await r.Send();
    flag = true;
  };
  owner.StartCoroutine(send(*request, done));
  ASSERT_TRUE(host.StepUntil([&] { return done; }, 20));
  EXPECT_EQ(request->result(), HttpResult::ConnectionError);
  // The result is ConnectionError in both halves of the test, so the error text is what shows that
  // time ran out.
  EXPECT_NE(request->error().find("timed out"), std::string::npos) << request->error();
}

}  // namespace
}  // namespace hotlaunch::platform
