#pragma once
// The request toolkit of the launcher's servers, the version query and the step reports.
// The statics hold what the version server last answered.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/platform/task.h"
#include "hotlaunch/server/param_map.h"
#include "hotlaunch/server/request_kinds.h"

namespace hotlaunch::server {

class B_PhpApi {
 public:
  using Callback = std::function<void()>;

  static std::optional<std::string> md5;  // absent when a success reply had none
  static std::string resUrl;
  static std::string fallbackResUrl;
  static std::string mGetVersionJsonStr;
  static int32_t mCDNRandom;
  static bool inAuditing;

  // Request time in seconds since 1970 (local minus local epoch).
  static int64_t timeStamp();
  // "<action>?k=v&k=v…", keys and values as they are.
  static std::string GenParam(PhpApiType action, const ParamMap& param);
  // The version-server signature; "" for an absent map.
  static std::string GenSign(const ParamMap* paramDict);
  // The report signature; "" for an absent map.
  static std::string GenReportSign(const ParamMap* paramDict);
  // MD5 as 32 lower-case hex digits, built in one reused buffer.
  static const std::string& ToMD5(std::string_view data);
  static std::string GetWorkTypeToStr();

  // The version query: one signed request; the reply sets the statics above. Ends at once
  // without a configuration. `DefaultUrlSetCall` runs when the server answers without
  // success or the request fails with 404.
  static platform::Task<void> getVersion(Callback DefaultUrlSetCall);

  // Starts a report task on the SDK manager and returns at once.
  static void ReportStep(ReportStepEnum stepId);
  static void ReportStep(int32_t stepId);

  // Seeds the host pick's generator; without a seed every pick draws a fresh one.
  static void SetHostPickSeed(std::optional<uint32_t> seed) { hostPickSeed_ = seed; }

  // The code a version server answers a query whose signature does not check with (hotlaunch
  // serve does): the keys of the app and of the server differ.
  static constexpr int32_t kSignRefusedCode = 4001;

  // How much of the version reply its info line shows; the whole text stays in
  // mGetVersionJsonStr.
  static constexpr size_t kMaxLoggedReplyBytes = 4096;

  // The handlers of the version reply, reachable for tests.
  static void OnVersionReply(const std::string& text, const Callback& DefaultUrlSetCall);

 private:
  static platform::Task<void> ReportRequest(int32_t stepId);
  static std::string sCachedStringBuilder;
  static inline std::optional<uint32_t> hostPickSeed_;
};

}  // namespace hotlaunch::server
