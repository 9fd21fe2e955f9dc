#pragma once
// An HTTP client that answers from a script instead of a network, for tests about what the
// launcher asks for and does with the answers rather than about the transport (those run
// against loopback servers and nginx).
//
// Expect() scripts a request that must come, as often as it says; Allow() one that may
// come any number of times. A request that matches neither fails the test and gets a
// connection error; an expectation still unmet when the client is destroyed, or at
// VerifyAndClear, fails it too. Failing is the test framework's business: the client
// hands a text naming the address to `fail` (under GoogleTest, ADD_FAILURE() << text; see
// tests/support/scripted_http.h), so this library needs no framework.
//
// A scripted address with a query ("…?v=1") matches exactly that address; one without
// matches the address whatever its query. Expectations are matched first, in the order
// they were scripted; a later Allow for the same address replaces an earlier one.
// "file://" addresses nobody scripted are read from the engine's file system, as the real
// transport reads them from disk (so a test on an in-memory storage reads its bundles).
//
// Answers arrive in the network phase, as a transport's do: status, content length, the
// body in one piece, completion. A request for a range of a reply with status 200 gets that
// range with 206, as a static host answers it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/platform/http.h"

namespace hotlaunch::platform::testing {

class ScriptedHttpClient : public HttpClient {
 public:
  struct Reply {
    enum class Fault {
      None,
      ConnectionError,  // no response at all
      ShortBody,        // the length of the whole body, then half of it and a broken connection
    };
    long status = 200;
    std::string body = {};
    Fault fault = Fault::None;
  };
  static Reply Ok(std::string body) { return Reply{.body = std::move(body)}; }
  static Reply Status(long status, std::string body = {}) {
    return Reply{.status = status, .body = std::move(body)};
  }
  static Reply Broken(Reply::Fault fault, std::string body = {}) {
    return Reply{.body = std::move(body), .fault = fault};
  }

  using Failure = std::function<void(const std::string& what)>;
  explicit ScriptedHttpClient(Failure fail) : fail_(std::move(fail)) {}
  ~ScriptedHttpClient() override;
  ScriptedHttpClient(const ScriptedHttpClient&) = delete;
  ScriptedHttpClient& operator=(const ScriptedHttpClient&) = delete;

  void Expect(std::string address, Reply reply, int times = 1);
  void Allow(std::string address, Reply reply);
  // Fails the test for every expectation not met so far, then forgets all expectations.
  void VerifyAndClear();
  // Every address asked for so far, in order, as sent.
  const std::vector<std::string>& Requests() const { return requests_; }
  // How often `address` was asked for, by the matching rule above.
  int CountOf(std::string_view address) const;

  void SetSettings(const Settings& settings) override { settings_ = settings; }
  const Settings& GetSettings() const override { return settings_; }
  void Start(HttpRequest& request) override;
  void Cancel(HttpRequest& request) override;
  size_t InFlight() const override { return queued_.size(); }
  void Pump(std::chrono::steady_clock::time_point until) override;
  bool Busy() const override { return !queued_.empty(); }

 private:
  struct Scripted {
    std::string address = {};
    Reply reply = {};
    int remaining = -1;  // -1: allowed any number of times
    int times = 0;
  };
  enum class Source { Script, File, Unexpected };
  struct Pending {
    HttpRequest* request = nullptr;
    Reply reply = {};
    Source source = Source::Unexpected;
  };
  static bool Matches(std::string_view scripted, std::string_view url);

  Failure fail_;
  Settings settings_;
  std::vector<Scripted> expected_;
  std::vector<Scripted> allowed_;
  std::vector<std::string> requests_;
  std::vector<Pending> queued_;  // answered in the network phase, in order
};

}  // namespace hotlaunch::platform::testing
