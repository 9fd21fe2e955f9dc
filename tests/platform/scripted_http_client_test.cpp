/*
 * Sends requests through the engine against a scripted client and checks the answers, the matching
 * of addresses and the failures it reports. The fixture hands the client and an in-memory disk to
 * a host, and Get starts a coroutine that sends one request, then steps frames until the outcome
 * is filled in. Expect sets an answer for a fixed number of requests and Allow for any number.
 * Requests beyond the script, and expected ones that do not come, are reported as test failures,
 * which the tests catch with the spi macros of GoogleTest.
 */
#include "hotlaunch/ports/testing/scripted_http_client.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "hotlaunch/ports/testing/memory_file_system.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "support/scripted_http.h"

namespace hotlaunch::platform::testing {
namespace {

using Fault = ScriptedHttpClient::Reply::Fault;

class Owner : public Component {};

// A download handler that records what it was given.
struct Recorder : DownloadHandler {
  std::optional<uint64_t> length;
  std::string body;
  bool completed = false;
  void ReceiveContentLength(uint64_t l) override { length = l; }
  bool ReceiveData(const uint8_t* data, size_t size) override {
    body.append(reinterpret_cast<const char*>(data), size);
    // Returning true accepts the data, so a short body in these tests comes from the script and
    // not from the handler.
    return true;
  }
  void CompleteContent() override { completed = true; }
};

// The field order matters, since Get fills it by position. The starting values, InProgress and -1,
// differ from those of an answered request.
struct Outcome {
  HttpResult result = HttpResult::InProgress;
  long status = -1;
  std::string text, error;
};

struct Fixture : ::testing::Test {
  // Borrowed pointers: the host owns both objects after construction, so they dangle once the host
  // is reset.
  ScriptedHttpClient* http = nullptr;
  MemoryFileSystem* disk = nullptr;
  std::unique_ptr<TestHost> host;
  Owner* owner = nullptr;

  Fixture() {
    auto client = testsupport::ScriptedHttp();
    auto files = std::make_unique<MemoryFileSystem>();
    // Both raw pointers have to be taken before the moves below, which leave the unique_ptrs
    // empty.
    http = client.get();
    disk = files.get();
    host = std::make_unique<TestHost>(
        TestHostOptions{.files = std::move(files), .http = std::move(client)});
    owner = &host->engine().GetScene().CreateGameObject("owner").AddComponent<Owner>();
  }

  // Sends one request and runs frames until it is done.
  Outcome Get(const std::string& address, DownloadHandler* handler = nullptr,
              HttpRequest::Origin origin = HttpRequest::Origin::Web) {
    Outcome out;
    bool done = false;
    // The address is passed by value, so the coroutine keeps its own copy. The outcome and the
    // flag are references to locals of Get, which therefore has to step until the task is done
    // before it returns.
    auto send = [origin](std::string a, DownloadHandler* h, Outcome& o, bool& d) -> Task<void> {
      HttpRequest request(a, origin);
      request.SetDownloadHandler(h);
      co_await request.Send();
      // Copies the results out while the request exists; it is destroyed when this coroutine ends.
      o = {request.result(), request.responseCode(), request.text(), request.error()};
      d = true;
    };
    owner->StartCoroutine(send(address, handler, out, done));
    EXPECT_FALSE(done);  // answers come in the network phase, not at once
    EXPECT_TRUE(host->StepUntil([&] { return done; }, 2));
    return out;
  }
};

using ScriptedHttpClientTest = Fixture;

TEST_F(ScriptedHttpClientTest, AnswersLikeATransport) {
  http->Expect("http://h/ok", ScriptedHttpClient::Ok("body"));
  http->Expect("http://h/missing", ScriptedHttpClient::Status(404, "not here"));
  http->Expect("http://h/down", ScriptedHttpClient::Broken(Fault::ConnectionError));
  http->Expect("http://h/stream", ScriptedHttpClient::Ok("0123456789"));
  http->Expect("http://h/short", ScriptedHttpClient::Broken(Fault::ShortBody, "0123456789"));

  Outcome ok = Get("http://h/ok");
  EXPECT_EQ(ok.result, HttpResult::Success);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.text, "body");
  Outcome missing = Get("http://h/missing");
  EXPECT_EQ(missing.result, HttpResult::ProtocolError);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.text, "not here");
  // The error text is built from the status line, while the body of a 404 is still delivered as
  // text.
  EXPECT_EQ(missing.error, "HTTP/1.1 404");
  EXPECT_EQ(Get("http://h/down").result, HttpResult::ConnectionError);

  Recorder whole, cut;
  EXPECT_EQ(Get("http://h/stream", &whole).result, HttpResult::Success);
  EXPECT_EQ(whole.length, 10u);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_TRUE(whole.completed);
  EXPECT_EQ(Get("http://h/short", &cut).result, HttpResult::ConnectionError);
  // The full length is announced before the body breaks off, so the handler sees 10 but gets fewer
  // bytes and no completion call.
  EXPECT_EQ(cut.length, 10u);
  EXPECT_LT(cut.body.size(), 10u);  // what came is held in the request's buffer, or handed on
  EXPECT_FALSE(cut.completed);
}

TEST_F(ScriptedHttpClientTest, AddressesMatchWithOrWithoutTheirQuery) {
  http->Expect("http://h/v.txt?v=1", ScriptedHttpClient::Ok("exact"));
  http->Expect("http://h/v.txt", ScriptedHttpClient::Ok("any query"), 2);
  http->Allow("http://h/free", ScriptedHttpClient::Ok("old"));
  http->Allow("http://h/free", ScriptedHttpClient::Ok("new"));  // replaces
  // No entry has this query, so the one without a query answers and has one use left.
  EXPECT_EQ(Get("http://h/v.txt?v=2").text, "any query");
  // The entry with the full address wins, although the one without a query could also match.
  EXPECT_EQ(Get("http://h/v.txt?v=1").text, "exact");
  // Takes the second and last use of the entry without a query.
  EXPECT_EQ(Get("http://h/v.txt").text, "any query");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("http://h/free?x=" + std::to_string(i)).text, "new");
  // Without a query the count covers every request to the address, here v=2, v=1 and the bare one;
  // with a query it covers just that form, so 1.
  EXPECT_EQ(http->CountOf("http://h/v.txt"), 3);
  EXPECT_EQ(http->CountOf("http://h/v.txt?v=1"), 1);
  EXPECT_EQ(http->CountOf("http://h/free"), 3);
  EXPECT_EQ(http->Requests().front(), "http://h/v.txt?v=2");
}

TEST_F(ScriptedHttpClientTest, AnUnexpectedRequestFailsTheTestAndGetsAConnectionError) {
  http->Expect("http://h/once", ScriptedHttpClient::Ok("x"));
  EXPECT_EQ(Get("http://h/once").result, HttpResult::Success);
  Outcome second;
  // The macro wants exactly one failure with this text, so the checks inside Get must hold even
  // here: the refused request still ends through the normal frame steps.
  EXPECT_NONFATAL_FAILURE(second = Get("http://h/once"), "unexpected request: http://h/once");
  EXPECT_EQ(second.result, HttpResult::ConnectionError);
  EXPECT_NONFATAL_FAILURE(Get("http://elsewhere/"), "unexpected request: http://elsewhere/");
}

TEST_F(ScriptedHttpClientTest, AnExpectationNeverMetFailsTheTest) {
  http->Expect("http://h/a", ScriptedHttpClient::Ok("a"), 2);
  http->Expect("http://h/b", ScriptedHttpClient::Ok("b"));
  Get("http://h/a");
  Get("http://h/b");
  // One of the two requests for "a" came, hence 1 of 2. "b" was met and must add no failure of its
  // own.
  EXPECT_NONFATAL_FAILURE(http->VerifyAndClear(),
                          "expected request never came: http://h/a (1 of 2 missing)");
  http->VerifyAndClear();  // forgotten: nothing more to report
  // And when the client goes with its host.
  EXPECT_NONFATAL_FAILURE(
      {
        http->Expect("http://h/never", ScriptedHttpClient::Ok(""));
        host.reset();
      },
      "expected request never came: http://h/never");
}

TEST_F(ScriptedHttpClientTest, FileAddressesAreReadFromTheEnginesFileSystem) {
  // File addresses are the launcher's own local reads.
  constexpr auto kLocal = HttpRequest::Origin::LocalRead;
  disk->SetFile("/pkg/a bundle.bin", "bundle bytes");
  // No expectation is set, yet the test does not fail: a file address falls through to the disk.
  // The space in the path is used as it stands.
  Outcome read = Get("file:///pkg/a bundle.bin", nullptr, kLocal);
  EXPECT_EQ(read.result, HttpResult::Success);
  EXPECT_EQ(read.text, "bundle bytes");
  Outcome missing = Get("file:///pkg/none.bin", nullptr, kLocal);
  EXPECT_EQ(missing.result, HttpResult::ConnectionError);
  EXPECT_EQ(missing.error, "Couldn't open file /pkg/none.bin");
  // A scripted answer takes precedence over the file that exists on the disk.
  http->Expect("file:///pkg/a bundle.bin", ScriptedHttpClient::Ok("scripted"));
  EXPECT_EQ(Get("file:///pkg/a bundle.bin", nullptr, kLocal).text, "scripted");
}

}  // namespace
}  // namespace hotlaunch::platform::testing
