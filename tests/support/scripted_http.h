#pragma once
// The scripted HTTP client for tests, reporting what it did not expect, or expected in
// vain, as GoogleTest failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hotlaunch/ports/testing/scripted_http_client.h"

namespace hotlaunch::testsupport {

inline std::unique_ptr<platform::testing::ScriptedHttpClient> ScriptedHttp() {
  return std::make_unique<platform::testing::ScriptedHttpClient>(
      [](const std::string& what) { ADD_FAILURE() << what; });
}

}  // namespace hotlaunch::testsupport
