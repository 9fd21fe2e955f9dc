#pragma once
// A test host whose launcher configuration points at a loopback server: the version server
// under "client/" and the telemetry endpoint under "report".
#include <string>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/b_php_manager.h"
#include "sdk/recording_sdk.h"
#include "support/loopback_server.h"

namespace hotlaunch::server::test {

inline constexpr const char* kPhpKey = "php-KEY-7f3a91";
inline constexpr const char* kReportKey = "report-KEY-c28e04";

class Owner : public platform::Component {};

struct ServerHost {
  testsupport::LoopbackServer server;  // outlives the host: transfers end first
  platform::testing::TestHost host;
  sdk::test::RecordingSdk* sdk = nullptr;
  Owner* owner = nullptr;

  explicit ServerHost(bool formal = true) {
    host.resources().Set("GameVersion",
                         formal ? R"({"FormalSdk":true,"VersionCode":"2.0.1","AgentName":"agentX"})"
                                : R"({"VersionCode":"2.0.1"})");
    buildinfo::B_UpdateData::Instance().InitGameVersion();
    sdk::B_SDKManager::SetImplementationFactory([this] {
      auto made = std::make_unique<sdk::test::RecordingSdk>();
      sdk = made.get();
      return made;
    });
    sdk::B_SDKManager::Instance();
    owner = &host.engine().GetScene().CreateGameObject("owner").AddComponent<Owner>();
    B_PhpManager::config.reset();
  }
  ~ServerHost() { sdk::B_SDKManager::SetImplementationFactory(nullptr); }

  // Starts the server and loads a configuration pointing at it.
  void StartWithConfig(const std::string& reportPath = "report") {
    server.Start();
    host.resources().Set("config", "{\"game_code\":\"g1\",\"center3\":\"" + server.Base() +
                                       "\",\"reportURL\":\"" + server.Base() + reportPath +
                                       "\",\"url\":{\"phpKey\":\"" + kPhpKey +
                                       "\",\"reportKey\":\"" + kReportKey + "\"}}");
    B_PhpManager::Instance().InitConfig();
  }

  // Serves `body` (deflated unless `plain`) as the version reply.
  void ReplyWith(std::string json, bool plain = false) {
    std::string body = plain ? json : platform::DeflateZlib(json);
    server.server().Get(R"(/client/getVersion)", [body](const auto&, auto& res) {
      res.set_content(body, "application/octet-stream");
    });
  }

  // Runs the version query to its end; true when DefaultUrlSetCall ran.
  bool Query() {
    bool done = false, defaulted = false;
    auto run = [](bool& d, bool& flag) -> platform::Task<void> {
      co_await B_PhpApi::getVersion([&flag] { flag = true; });
      d = true;
    };
    owner->StartCoroutine(run(done, defaulted));
    EXPECT_TRUE(host.StepUntil([&] { return done; }));
    return defaulted;
  }
};

}  // namespace hotlaunch::server::test
