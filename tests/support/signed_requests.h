#pragma once
// Request targets as the launcher sends them to serve, signed with the configuration's
// keys: a device's version query and a launch-step report, and the resource address of a
// version reply. Values are plain ids and versions (letters, digits, ".", "-"), so the
// query carries them as they are.
#include <cstdint>
#include <string>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/server/param_map.h"

namespace hotlaunch::testsupport {

inline std::string SignedVersionTarget(const std::string& phpKey, const std::string& device,
                                       const std::string& channel = "pc",
                                       const std::string& appVer = "1.0.0") {
  server::ParamMap params;
  params.Set("appVer", appVer);
  params.Set("channelId", channel);
  params.Set("deviceId", device);
  params.Set("time", std::string("1700000000"));
  std::string target = "/client/getVersion?";
  for (const auto& [key, value] : params) target += key + "=" + server::ValueText(value) + "&";
  return target + "sign=" + server::SignParams(params, phpKey);
}

inline std::string SignedReportTarget(const std::string& reportKey, int64_t step,
                                      const std::string& device,
                                      const std::string& channel = "pc") {
  const std::string data = platform::EscapeDataString(
      R"({"function_id":)" + std::to_string(step) + R"(,"channel":{"game_channel_id":")" + channel +
      R"("},"device":{"id":")" + device + R"("}})");
  return "/report/log?data=" + data + "&sign=" + platform::Md5Hex(std::string("data") + reportKey);
}

// The resUrl of a version reply (zlib-compressed JSON), decoded; "" when it has none.
inline std::string ResUrlOfReply(const std::string& body) {
  try {
    const platform::JsonValue reply =
        platform::ParseJson(platform::InflateZlib(body, 102400, 1 << 20));
    const platform::JsonValue* data = reply.Find("data");
    const platform::JsonValue* url = data ? data->Find("resUrl") : nullptr;
    return url && url->IsString() ? platform::PercentDecode(url->AsString(), false) : "";
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace hotlaunch::testsupport
