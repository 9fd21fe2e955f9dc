#include "hotlaunch/platform/http.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hotlaunch/platform/testing/test_host.h"
#include "support/loopback_server.h"

namespace hotlaunch::platform {
namespace {

using testing::TestHost;
using testsupport::LoopbackServer;

class Owner : public Component {};

struct HttpFixture : ::testing::Test {
  LoopbackServer server;
  TestHost host;
  Owner& owner = host.engine().GetScene().CreateGameObject("owner").AddComponent<Owner>();

  // Sends one GET from a task and steps frames until it has completed.
  std::unique_ptr<HttpRequest> Fetch(const std::string& url, DownloadHandler* handler = nullptr) {
    auto request = std::make_unique<HttpRequest>(url);
    request->SetDownloadHandler(handler);
    bool done = false;
    auto send = [](HttpRequest& r, bool& flag) -> Task<void> {
      co_await r.Send();
      flag = true;
    };
    owner.StartCoroutine(send(*request, done));
    EXPECT_TRUE(host.StepUntil([&] { return done; })) << url;
    return request;
  }
};

// Records what a streaming download receives.
struct Recorder : DownloadHandler {
  std::vector<uint64_t> lengths;
  std::vector<size_t> pieces;
  std::string body;
  int completions = 0;
  size_t refuseAfter = SIZE_MAX;
  void ReceiveContentLength(uint64_t length) override { lengths.push_back(length); }
  bool ReceiveData(const uint8_t* data, size_t length) override {
    pieces.push_back(length);
    body.append(reinterpret_cast<const char*>(data), length);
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
  const std::string closed = server.Base();
  server.Stop();
  auto r = Fetch(closed + "x");
  EXPECT_EQ(r->result(), HttpResult::ConnectionError);
  EXPECT_FALSE(r->HasResponseData());
  EXPECT_FALSE(r->error().empty());
}

TEST_F(HttpFixture, StreamedBodyArrivesInPiecesOfAtMostOneMebibyte) {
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
  EXPECT_TRUE(r->text().empty());

  Recorder error;  // an error page never reaches the handler
  auto e = Fetch(server.Base() + "missing.bin", &error);
  EXPECT_EQ(e->result(), HttpResult::ProtocolError);
  EXPECT_TRUE(error.body.empty());
  EXPECT_EQ(error.completions, 0);
}

TEST_F(HttpFixture, RefusedPieceStopsTheTransfer) {
  const std::string big(8 * HttpRequest::kChunkSize, 'q');
  server.server().Get(
      "/big", [&](const auto&, auto& res) { res.set_content(big, "application/octet-stream"); });
  server.Start();
  Recorder rec;
  rec.refuseAfter = 1;
  auto r = Fetch(server.Base() + "big", &rec);
  EXPECT_EQ(r->result(), HttpResult::DataProcessingError);
  EXPECT_EQ(rec.pieces.size(), 1u);
  EXPECT_EQ(rec.completions, 0);
}

TEST_F(HttpFixture, FileAddressesWork) {
  const auto file = host.storage() / "local file.txt";
  std::ofstream(file) << "from disk";
  auto r = Fetch("file://" + file.string());
  EXPECT_EQ(r->result(), HttpResult::Success);
  EXPECT_EQ(r->text(), "from disk");
  EXPECT_TRUE(r->HasResponseData());
  auto missing = Fetch("file://" + (host.storage() / "absent").string());
  EXPECT_NE(missing->result(), HttpResult::Success);
}

TEST_F(HttpFixture, UnsafeBytesAreEscapedOnTheWayOnly) {
  std::string seen;
  server.server().Get("/q", [&](const auto& req, auto& res) {
    seen = req.target;
    res.set_content("ok", "text/plain");
  });
  server.Start();
  auto r = Fetch(server.Base() + "q?deviceName=Pixel 7 \xE4\xB8\xAD#1&x=a%2Fb");
  EXPECT_EQ(r->result(), HttpResult::Success);
  EXPECT_EQ(seen, "/q?deviceName=Pixel%207%20%E4%B8%AD%231&x=a%2Fb");
  EXPECT_EQ(EscapeUrlForTransport("http://h/p#frag"), "http://h/p#frag");
}

TEST_F(HttpFixture, SequentialRequestsReuseOneConnection) {
  server.server().Get("/n", [](const auto&, auto& res) { res.set_content("n", "text/plain"); });
  server.Start();
  for (int i = 0; i < 5; ++i) Fetch(server.Base() + "n");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(r.remotePort, requests[0].remotePort);
}

TEST_F(HttpFixture, SilentEndpointEndsByTheLowSpeedLimit) {
  server.server().Get("/silent", [&](const auto&, auto& res) {
    server.StallFor(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  server.Start();
  host.engine().GetHttp().SetSettings({.connectTimeoutMs = 2000,
                                       .lowSpeedLimitBytesPerSecond = 1,
                                       .lowSpeedTimeSeconds = 1,
                                       .maxRedirects = 8});
  auto started = std::chrono::steady_clock::now();
  auto r = Fetch(server.Base() + "silent");
  EXPECT_EQ(r->result(), HttpResult::ConnectionError);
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
  auto send = [](std::string url, bool& flag) -> Task<void> {
    HttpRequest request(url);
    co_await request.Send();
    flag = true;
  };
  c.StartCoroutine(send(server.Base() + "slow", resumed));
  host.StepUntil(
      [&] { return server.RequestCount() > 0 || host.engine().GetHttp().InFlight() == 1; }, 2);
  EXPECT_EQ(host.engine().GetHttp().InFlight(), 1u);
  host.engine().GetScene().Destroy(object);
  host.Step(3);
  EXPECT_EQ(host.engine().GetHttp().InFlight(), 0u);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace hotlaunch::platform
