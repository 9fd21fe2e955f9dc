#pragma once
#include <cstdint>

namespace hotlaunch::server {

// The launch milestones; the value is the step id that is reported.
enum class ReportStepEnum : int32_t {
  SDKInitSuccess = 10000,
  GetVersionSuccess = 20000,
  GetHotfixDLLVersionSuccess = 20100,
  GetHotfixDLLManifestSuccess = 20200,
  HotfixDLLVersionComparisonComplete = 20300,
  HotfixDLLStartComplete = 20400,
  // Not a milestone: a release failed to start too often and the one before it was put
  // back (launcher/launch_guard.h).
  HotfixDLLRollBack = 20500,
};

// The request kind; its name is the last segment of the request path.
enum class PhpApiType : int32_t { getVersion = 0, log = 1, getMd5 = 2 };

const char* PhpApiTypeName(PhpApiType type);

}  // namespace hotlaunch::server
