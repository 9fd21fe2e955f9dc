/*
 * Ties one test's host, manager and scripted SDK together: the constructor installs the factory,
 * and tests then call through manager or Send and inspect sdk and host.
 */
#pragma once
// A test host whose SDK manager runs on a RecordingSdk, or on no implementation at all.
#include <memory>

#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "sdk/recording_sdk.h"

namespace hotlaunch::sdk::test {

struct SdkHost {
  explicit SdkHost(bool withImplementation = true,
                   std::unique_ptr<platform::Settings> settings = nullptr)
      : host(std::move(settings)) {
    // The lambda captures this, so the SdkHost must stay at its address while installed, and the
    // destructor has to clear the factory.
    B_SDKManager::SetImplementationFactory(
        [this, withImplementation]() -> std::unique_ptr<ISdkApi> {
          if (!withImplementation) return nullptr;
          auto made = std::make_unique<RecordingSdk>();
          // The returned unique_ptr owns the object; sdk only watches it.
          sdk = made.get();
          return made;
        });
    manager = &B_SDKManager::Instance();
  }
  ~SdkHost() { B_SDKManager::SetImplementationFactory(nullptr); }

  void Send(const std::string& method, const std::string& text = "") {
    host.engine().SendMessage("B_SDKManager", method, text);
    host.Step();
  }

  platform::testing::TestHost host;
  RecordingSdk* sdk = nullptr;
  B_SDKManager* manager = nullptr;
};

}  // namespace hotlaunch::sdk::test
