#pragma once
// Holder of the launcher configuration and the transport of the launcher's two servers:
// the version server (GetSend) and the telemetry endpoint (PostReportSend).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/base/manager.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/task.h"
#include "hotlaunch/server/url_config.h"

namespace hotlaunch::server {

class B_PhpManager : public base::Manager<B_PhpManager> {
 public:
  static constexpr std::string_view kTypeFullName = "Base.B_PhpManager";
  static constexpr const char* ConfigFile = "config.json";
  // A version reply is a few KB of JSON: it never inflates beyond this, and its JSON never
  // holds more than these values and levels (checked while it is read).
  static constexpr size_t kMaxInflatedReply = 1u << 20;
  static constexpr platform::JsonLimits kReplyJsonLimits{.maxDepth = 32, .maxValues = 16384};
  static constexpr size_t kInflateChunk = 102400;
  // The compressed version reply, and the body of a report's answer (which nothing reads),
  // are never taken beyond these.
  static constexpr size_t kMaxReplyBytes = 4u << 20;
  static constexpr size_t kMaxReportAnswerBytes = 1u << 20;

  using TextCallback = std::function<void(const std::string&)>;

  static std::optional<URLConfig> config;

  // Loads the resource "config". On success `config` and the two copied addresses are
  // replaced; otherwise "b_获取配置信息失败!" and everything stays as it was.
  void InitConfig();
  // The configuration's transport members on the engine's HTTP client.
  static void ApplyTransportSettings(const URLConfig& c);
  // The version server's base address for the build's environment; absent while there is
  // no configuration and no earlier result.
  std::optional<std::string> GetApiURL();
  std::optional<std::string> GetItnCdnURL() const { return itnCdnURL; }
  const std::optional<std::string>& ReportURL() const { return reportURL; }
  // Fills the channel artwork names from the reply's "extend" object (absent: defaults).
  void InitAgentResList(const platform::JsonValue* extend);
  static std::map<std::string, std::string>& GetAgentResNameList() { return mAgentResNameList; }

  // One GET of GetApiURL() joined with `paramStr`; calls at most one callback. A request
  // that failed in transport is logged with the transport's error text.
  platform::Task<void> GetSend(std::string paramStr, TextCallback ResponseCall,
                               TextCallback FailedCall);
  // One GET of reportURL joined with `paramStr`, retried up to three times 2 s apart; an
  // address that cannot be sent at all is not retried.
  platform::Task<void> PostReportSend(int32_t stepId, std::string paramStr,
                                      TextCallback ResponseCall, TextCallback FailedCall);
  // True while GetSend hands the reply handler an error page (a status of 400 or more),
  // whose failure its own warning has named.
  static bool ReadingErrorPage() { return readingErrorPage_; }
  // Inflates a zlib stream to its text; "" (and an info log) when that fails.
  static std::string Decompress(std::string_view baseBytes);

  // Retries already made per step id.
  const std::map<int32_t, int32_t>& TryNumMap() const { return mTryNumMap; }

 private:
  std::optional<std::string> itnCdnURL;
  std::optional<std::string> centerURL;
  std::optional<std::string> reportURL;
  static inline std::map<std::string, std::string> mAgentResNameList;
  std::map<int32_t, int32_t> mTryNumMap;
  static inline bool readingErrorPage_ = false;
};

// Joins a base address and a relative path with one "/" between them; an empty base gives
// the path alone.
std::string JoinUrl(std::string_view base, std::string_view path);

}  // namespace hotlaunch::server
