/*
 * Loads the launcher configuration, derives server addresses and HTTP settings from it, and sends
 * the version query and the step reports. InitConfig has to succeed first: it fills the shared
 * `config`, from which GetApiURL builds the version address on each call, and copies the report
 * address that PostReportSend uses. A version reply runs from GetSend through Decompress to the
 * caller's callback, while a report is judged by its request result alone. Both senders are
 * coroutines that take text and callbacks by value, so these live on across the waits.
 */
#include "hotlaunch/server/b_php_manager.h"

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/sdk/b_sdk_manager.h"

namespace hotlaunch::server {

using platform::LogInfo;

std::optional<URLConfig> B_PhpManager::config;

namespace {
// Why the version query's address `url` cannot be sent: the member of the configuration
// that the build's environment reads it from.
std::string NotSentCause(const std::string& url) {
  // Only the part before "?" is shown, which keeps the query's parameters out of the log; without
  // a "?" the whole address stays.
  const std::string shown = "\"" + url.substr(0, url.find('?')) + "\"";
  if (!B_PhpManager::config) return shown + " is not an absolute http or https address";
  const auto env = buildinfo::B_UpdateData::Instance().Record().GameEnvType;
  const std::string center(CenterMemberFor(static_cast<int32_t>(env)));
  const std::optional<std::string>& root =
      CenterFor(*B_PhpManager::config, static_cast<int32_t>(env));
  return shown + " is not an absolute http or https address: a build of GameEnvType " +
         std::to_string(static_cast<int32_t>(env)) + " (" + buildinfo::ToString(env) +
         ") takes its version server from \"" + center + "\" of config.json, which " +
         (root && !root->empty() ? "is not one" : "is not set");
}
}  // namespace

std::string JoinUrl(std::string_view base, std::string_view path) {
  if (base.empty()) return std::string(path);
  std::string joined(base);
  // Only the end of the base is looked at: "a/b" and "a/b/" both give "a/b/c" for "c", so `path`
  // is expected without a leading "/".
  if (joined.back() != '/') joined += '/';
  joined += path;
  return joined;
}

void B_PhpManager::ApplyTransportSettings(const URLConfig& c) {
  platform::Engine& engine = platform::Engine::Current();
  platform::HttpClient& http = engine.GetHttp();
  // Starts from the client's current settings, so whatever the configuration does not mention
  // keeps its value.
  platform::HttpClient::Settings settings = http.GetSettings();
  // What the host set itself (hotlaunch run --ca-file) wins over the build's configuration.
  if (c.caFile && settings.caFile.empty()) {
    std::string file = *c.caFile;
    // Reading the first character needs a non-empty name; ParseURLConfig guarantees it by dropping
    // an empty caFile.
    if (file.front() != '/') file = engine.Application().streamingAssetsPath + "/" + file;
    settings.caFile = file;
  }
  // The flag is only ever switched on here; a false in the configuration leaves the host's choice
  // alone.
  if (c.http2PriorKnowledge) settings.http2PriorKnowledge = true;
  http.SetSettings(settings);
}

void B_PhpManager::InitConfig() {
  std::string_view file = ConfigFile;
  // Resources are loaded without their extension: "config.json" is cut at its last dot to
  // "config".
  std::optional<std::string> text = platform::Engine::Current().GetResources().LoadText(
      std::string(file.substr(0, file.rfind('.'))));
  if (!text || text->empty()) {
    LogInfo("b_获取配置信息失败!");
    return;
  }
  try {
    // The parser returns a complete value or throws, so a bad file leaves the previous `config`
    // untouched.
    config = ParseURLConfig(*text);
  } catch (const ConfigError& e) {
    LogInfo("b_获取配置信息失败!");
    platform::LogWarning(std::string("config: ") + e.what());
    return;
  }
  LogInfo("b_获取配置信息成功!");
  ApplyTransportSettings(*config);
  platform::Engine& engine = platform::Engine::Current();
  // The limit is in MiB and the shift makes it bytes: 1024 becomes 1,073,741,824. The cast comes
  // first because a 32-bit shift would overflow from 2048 MiB on.
  if (engine.HasCodeRuntime())
    engine.GetCodeRuntime().SetMemoryLimit(static_cast<size_t>(config->gameCodeMemoryMiB) << 20);
  reportURL = config->reportURL;
  itnCdnURL = config->itnCdnURL;
}

std::optional<std::string> B_PhpManager::GetApiURL() {
  // Without a configuration the last built address is returned, which may be absent.
  if (!config) return centerURL;
  const std::optional<std::string>& root = CenterFor(
      *config, static_cast<int32_t>(buildinfo::B_UpdateData::Instance().Record().GameEnvType));
  std::string path = config->url && config->url->centerURL ? *config->url->centerURL : "";
  centerURL = root.value_or("") + path + "/";
  return centerURL;
}

void B_PhpManager::InitAgentResList(const platform::JsonValue* extend) {
  static const std::pair<const char*, const char*> kRows[] = {{"logo", "logo_base.png"},
                                                              {"loadingBg", "loading_bg_base.jpg"},
                                                              {"loginBg", "login_bg_base.jpg"}};
  for (const auto& [key, fallback] : kRows) {
    std::string name = fallback;
    // A value that is not a string is used as its JSON text, so the number 5 gives "agent/5".
    if (const platform::JsonValue* v = extend ? extend->Find(key) : nullptr)
      name = v->IsString() ? v->AsString() : platform::WriteJson(*v);
    // A later reply in the same run replaces the earlier names.
    mAgentResNameList[key] = "agent/" + name;
  }
  LogInfo("b_InitAgentResList");
}

platform::Task<void> B_PhpManager::GetSend(std::string paramStr, TextCallback ResponseCall,
                                           TextCallback FailedCall) {
  const std::string url = JoinUrl(GetApiURL().value_or(""), paramStr);
  LogInfo("b_请求地址：" + url);
  if (!platform::IsFetchableAddress(url)) {
    // Said once, with its cause: the request would fail at once, as one that reached no
    // server, and run no callback.
    platform::LogWarning("version query not sent: " + NotSentCause(url));
    co_return;
  }
  platform::HttpRequest request(url);
  request.SetMaxBodyBytes(kMaxReplyBytes);
  request.SetDeadlineMs(platform::Engine::Current().GetHttp().GetSettings().smallRequestDeadlineMs);
  co_await request.Send();
  // A refused address has already been named in its own warning.
  if (request.result() != platform::HttpResult::Success && request.responseCode() != 404 &&
      !request.NotSent())
    platform::LogWarning("version query failed: " + request.error());
  // 404 is tested before the response branch, so its page reaches FailedCall as an error and is
  // never inflated.
  if (request.responseCode() == 404) {
    if (FailedCall) FailedCall(request.error());
    platform::LogError("404 error：" + request.error());
  } else if (ResponseCall && request.HasResponseData() && !request.BodyTooLarge() &&
             (request.result() == platform::HttpResult::Success ||
              request.result() == platform::HttpResult::ProtocolError)) {
    // A whole response, an error page too; a body cut short (a broken connection, a
    // deadline, the cap) is no reply.
    struct ErrorPage {
      // The flag is up exactly while the callback runs, and the destructor lowers it even if the
      // callback throws.
      explicit ErrorPage(bool on) { readingErrorPage_ = on; }
      ~ErrorPage() { readingErrorPage_ = false; }
    } errorPage(request.result() == platform::HttpResult::ProtocolError);
    ResponseCall(Decompress(request.text()));
  }
}

platform::Task<void> B_PhpManager::PostReportSend(int32_t stepId, std::string paramStr,
                                                  TextCallback ResponseCall,
                                                  TextCallback FailedCall) {
  // Taken before the first wait, since the manager may be gone when the coroutine resumes; members
  // are touched only after `self` has been tested again.
  platform::ObjectRef<B_PhpManager> self = this;
  platform::HttpRequest request(JoinUrl(reportURL.value_or(""), paramStr));
  request.SetMaxBodyBytes(kMaxReportAnswerBytes);
  request.SetDeadlineMs(platform::Engine::Current().GetHttp().GetSettings().smallRequestDeadlineMs);
  co_await request.Send();
  if (request.result() == platform::HttpResult::Success || !self) co_return;
  if (FailedCall) FailedCall(request.error());
  if (request.NotSent()) co_return;  // no report address: a retry cannot go anywhere either
  auto found = mTryNumMap.find(stepId);
  // Counts from 0: the first three failures store 1, 2 and 3 and each leads to a retry; the fourth
  // finds 3, drops the entry and stops. FailedCall has run for each of the four.
  int32_t tries = found == mTryNumMap.end() ? 0 : found->second;
  if (tries >= 3) {
    mTryNumMap.erase(stepId);
    co_return;
  }
  mTryNumMap[stepId] = tries + 1;
  co_await platform::WaitForSeconds{2};
  if (!self) co_return;  // the holder of the retry counts is gone
  // The retry is a new task, not a nested wait, so this coroutine ends here. The arguments are
  // moved out and must not be used afterwards.
  sdk::B_SDKManager::Instance().NewStartCoroutine(
      PostReportSend(stepId, std::move(paramStr), std::move(ResponseCall), std::move(FailedCall)));
}

std::string B_PhpManager::Decompress(std::string_view baseBytes) {
  try {
    return platform::InflateZlib(baseBytes, kInflateChunk, kMaxInflatedReply);
  } catch (const platform::ZlibError& e) {
    // The caller gets "" and cannot tell a damaged stream from an empty one.
    LogInfo(e.what());
    return "";
  }
}

}  // namespace hotlaunch::server
