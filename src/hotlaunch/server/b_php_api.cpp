/*
 * Builds the launch requests to the server and takes in the version reply. getVersion gathers
 * build, device and SDK values in a ParamMap, signs them, and sends the text of GenParam through
 * B_PhpManager; OnVersionReply checks the answer and then fills the static fields with the content
 * address, digest, picked host and audit flag. ReportStep starts ReportRequest as a coroutine of
 * its own, so the launch does not wait for a report. The keys and the game code come from
 * B_PhpManager::config, so it must be loaded before either request; without it both end early.
 */
#include "hotlaunch/server/b_php_api.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/clock.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/server/b_php_manager.h"

namespace hotlaunch::server {

using platform::JsonObject;
using platform::JsonValue;
using platform::LogInfo;

// Starts as the empty text; after a successful reply without a text "md5" it is absent instead, so
// readers must handle both.
std::optional<std::string> B_PhpApi::md5 = "";
std::string B_PhpApi::resUrl;
std::string B_PhpApi::fallbackResUrl;
std::string B_PhpApi::mGetVersionJsonStr;
int32_t B_PhpApi::mCDNRandom = 1;
bool B_PhpApi::inAuditing = false;
std::string B_PhpApi::sCachedStringBuilder;

namespace {
// Takes a pointer to a member of Url, so one function serves phpKey and reportKey. A missing
// config, url section or key gives the empty text, and signing then goes on with an empty key.
std::string KeyOf(std::optional<std::string> Url::*key) {
  const auto& config = B_PhpManager::config;
  if (!config || !config->url) return "";
  return ((*config->url).*key).value_or("");
}

// A JSON value by its text form: strings as they are, other values as JSON.
std::string TextForm(const JsonValue& v) {
  return v.IsString() ? v.AsString() : platform::WriteJson(v);
}

std::string ImeiOrIdfa(sdk::B_SDKManager& sdk) {
  std::optional<std::string> imei = sdk.GetDeviceIMEI();
  std::string idfa = sdk.GetDeviceIDFA();  // asked in any case, after the IMEI
  // An empty IMEI counts as absent, so the IDFA is used for it too.
  return imei && !imei->empty() ? *imei : idfa;
}

bool IsHostLabelPart(std::string_view label) {
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
    // The cast comes first because std::isalnum is undefined for negative char values. The test
    // against 0x80 keeps out letters that a locale might add beyond ASCII.
    auto b = static_cast<unsigned char>(c);
    return b < 0x80 && (std::isalnum(b) != 0 || c == '-');
  });
}

// The warning of a reply whose code is not success, naming the cause where it is known.
std::string Refusal(const JsonValue& code, const JsonValue* msg) {
  const std::string text = TextForm(code);
  std::string line =
      "version query refused: the server answered code " + platform::CutForLog(text, 64);
  if (msg && msg->IsString()) line += " (\"" + platform::CutForLog(msg->AsString(), 200) + "\")";
  // Compared as text, so the code is recognised whether the server sends a number or a string.
  if (text == std::to_string(B_PhpApi::kSignRefusedCode))
    line +=
        ": it could not check the query's signature, so the keys differ between the app "
        "(url.phpKey of config.json) and the server";
  return line + "; the launch goes on without a content address";
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. With the label "cdn", "cdn-" becomes "cdncdn-",
  // which contains "cdn-" again; searching from the same place would never end. For the same
  // reason `from` must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}
}  // namespace

const char* PhpApiTypeName(PhpApiType type) {
  switch (type) {
    case PhpApiType::getVersion:
      return "getVersion";
    case PhpApiType::log:
      return "log";
    case PhpApiType::getMd5:
      return "getMd5";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

int64_t B_PhpApi::timeStamp() {
  return platform::LocalSecondsSince1970();
}

// Joins the entries in the map's own order, for example "getVersion?appVer=5&assetFormat=0". This
// method adds no escaping itself, which is why ReportRequest escapes its JSON before storing it in
// the map.
std::string B_PhpApi::GenParam(PhpApiType action, const ParamMap& param) {
  std::string query;
  for (const auto& [key, value] : param) {
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    query += ValueText(value);
  }
  return std::string(PhpApiTypeName(action)) + "?" + query;
}

std::string B_PhpApi::GenSign(const ParamMap* paramDict) {
  if (!paramDict) return "";
  return SignParams(*paramDict, KeyOf(&Url::phpKey));
}

std::string B_PhpApi::GenReportSign(const ParamMap* paramDict) {
  if (!paramDict) return "";
  return SignParamNames(*paramDict, KeyOf(&Url::reportKey));
}

// The result refers to one shared static buffer: the next call overwrites it, so copy it to keep
// it. `data` must not point into an earlier result, because the buffer is cleared before the
// digest is computed.
const std::string& B_PhpApi::ToMD5(std::string_view data) {
  sCachedStringBuilder.clear();
  sCachedStringBuilder += platform::Md5Hex(data);
  return sCachedStringBuilder;
}

std::string B_PhpApi::GetWorkTypeToStr() {
  static const char* const kWords[] = {"none", "wifi", "mobile", "1G", "2G", "3G", "4G", "5G"};
  int32_t code = sdk::B_SDKManager::Instance().GetNetworkType();
  // The range test guards the array access: 1 gives "wifi", while -1 and 8 give "unknown".
  return code >= 0 && code < 8 ? kWords[code] : "unknown";
}

// DefaultUrlSetCall is the fallback path: it runs when sending fails or the reply is refused or
// unusable, not after a success. Without a config the task ends without calling it.
platform::Task<void> B_PhpApi::getVersion(Callback DefaultUrlSetCall) {
  if (!B_PhpManager::config) co_return;
  platform::Engine& engine = platform::Engine::Current();
  const auto& record = buildinfo::B_UpdateData::Instance();
  const auto& info = engine.GetDevice().Info();
  sdk::B_SDKManager& sdk = sdk::B_SDKManager::Instance();
  ParamMap map;
  map.Set("appVer", record.GetVersionCode());
  map.Set("assetFormat", int32_t{0});
  // A query parameter is always text: an absent channel goes as the empty text.
  map.Set("channelId", sdk.GetChannel().value_or(""));
  map.Set("codeVer", record.GetGameResVersion());
  map.Set("language", std::string("base"));
  map.Set("osCode", int32_t{2});
  map.Set("platform", record.GetAgent());
  map.Set("serverVer", int32_t{1});
  map.Set("time", timeStamp());
  map.Set("deviceMac", sdk.GetMacAddress());
  map.Set("deviceName", info.deviceModel);
  map.Set("deviceOsType", std::string("android"));
  map.Set("deviceNetType", GetWorkTypeToStr());
  map.Set("deviceOsVersion", sdk.GetOSVersion());
  map.Set("deviceId", sdk.GetRealyDeviceId());
  map.Set("deviceImeiOrIdfa", ImeiOrIdfa(sdk));
  map.Set("deviceScreenHeight", int32_t{engine.GetScreen().height});
  map.Set("deviceScreenWidth", int32_t{engine.GetScreen().width});
  map.Set("deviceCpuAmount", info.processorCount);
  map.Set("deviceCpuModel", info.processorType);
  map.Set("deviceRamSize", int32_t{info.systemMemorySize * 1024});
  map.Set("deviceRomSize", sdk.GetTotalDiskSpace());
  // Must stay the last entry: GenSign reads the map as it is now, so a parameter added later would
  // be sent but not covered by the signature.
  map.Set("sign", GenSign(&map));
  const std::string paramStr = GenParam(PhpApiType::getVersion, map);

  // Both handlers below need the callback, so they share one copy that lives as long as either of
  // them. The parameter is moved from here and must not be used afterwards.
  auto callback = std::make_shared<Callback>(std::move(DefaultUrlSetCall));
  co_await B_PhpManager::Instance().GetSend(
      paramStr, [callback](const std::string& text) { OnVersionReply(text, *callback); },
      [callback](const std::string&) {
        if (*callback) (*callback)();
      });
}

void B_PhpApi::OnVersionReply(const std::string& text, const Callback& DefaultUrlSetCall) {
  // Reported before the text is parsed, so the step says that a reply arrived, not that it was
  // usable. The raw text is kept in the same way, even for a refused reply.
  ReportStep(ReportStepEnum::GetVersionSuccess);
  mGetVersionJsonStr = text;
  JsonValue reply;
  std::string problem;
  // Either failure leaves `problem` non-empty, and that keeps the lookups below away from `reply`.
  try {
    reply = platform::ParseJson(text, B_PhpManager::kReplyJsonLimits);
    if (!reply.IsObject()) problem = "not a JSON object";
  } catch (const platform::JsonLimitError& e) {
    problem = e.what();
  } catch (const platform::JsonError&) {
    problem = "not JSON";
  }
  LogInfo("b_getVersion返回：\n" + platform::CutForLog(text, kMaxLoggedReplyBytes));

  // Everything a success needs is checked before any field is written.
  const JsonValue* code = problem.empty() ? reply.Find("code") : nullptr;
  const JsonValue* data = code ? reply.Find("data") : nullptr;
  const JsonValue* res = data ? data->Find("resUrl") : nullptr;
  // The text form lets the number 1000 and the string "1000" both count as success.
  const bool success = code && TextForm(*code) == "1000";
  if (success && (!data || !data->IsObject()))
    problem = "a success reply without a \"data\" object";
  else if (success && (!res || !res->IsString()))
    problem = "a success reply without a text \"resUrl\"";
  if (!success || !problem.empty()) {
    // One warning that names the cause; an error page's was named by the transport.
    if (!problem.empty() && !B_PhpManager::ReadingErrorPage())
      platform::LogWarning("version reply: " + problem + "; ignored");
    else if (problem.empty() && !code)
      platform::LogWarning("version reply: no \"code\" member; ignored");
    else if (problem.empty())
      platform::LogWarning(Refusal(*code, reply.Find("msg")));
    // On this path the address, digest, host pick and audit flag keep the values they had before
    // the reply.
    if (DefaultUrlSetCall) DefaultUrlSetCall();
    return;
  }

  const JsonValue* md5From = data->Find("md5From");
  const bool pickHost = md5From && md5From->IsString() && md5From->AsString() == "cdn_domain";
  resUrl = platform::PercentDecode(res->AsString());
  // Only this copy gets the picked host label; resUrl keeps the address as the server sent it,
  // percent-decoded.
  fallbackResUrl = resUrl;
  const JsonValue* digest = data->Find("md5");
  md5 =
      digest && digest->IsString() ? std::optional<std::string>(digest->AsString()) : std::nullopt;
  const JsonValue* hosts = data->Find("cdnDomain");
  // Stays -1 when no host is picked, and is stored as such in mCDNRandom.
  int32_t picked = -1;
  if (pickHost && hosts && hosts->IsArray() && !hosts->AsArray().empty()) {
    // With hostPickSeed_ set the pick is repeatable; otherwise each reply draws a fresh seed.
    std::mt19937 generator(hostPickSeed_ ? *hostPickSeed_ : std::random_device{}());
    // Both bounds are included, so three hosts give 0 to 2. The test for an empty array above is
    // needed, since size() - 1 would wrap round to a huge value.
    std::uniform_int_distribution<size_t> pick(0, hosts->AsArray().size() - 1);
    size_t index = pick(generator);
    const std::string label = TextForm(hosts->AsArray()[index]);
    // The label goes into a host name: anything but letters, digits and "-" could move the
    // address to another host or scheme.
    if (IsHostLabelPart(label)) {
      picked = static_cast<int32_t>(index);
      // With the label "3", each "cdn-" in the address becomes "cdn3-".
      ReplaceAll(fallbackResUrl, "cdn-", "cdn" + label + "-");
    } else {
      platform::LogWarning(
          "version reply: a cdnDomain label that is no part of a host name; "
          "no host picked");
    }
  }
  mCDNRandom = picked;
  const JsonValue* verify = data->Find("verifyApp");
  int64_t review = 0;
  if (verify && verify->IsString()) {
    try {
      size_t used = 0;
      review = std::stoll(verify->AsString(), &used);
      // The whole text must be a number: "1" gives 1, but "1x" stops after one character and
      // counts as 0. Empty or too large texts throw and end as 0 too.
      if (used != verify->AsString().size()) review = 0;
    } catch (const std::exception&) {
      review = 0;
    }
  } else if (verify) {
    verify->GetInt64(review);
  }
  inAuditing = review == 1;
  const JsonValue* extend = data->Find("extend");
  // Called after every successful reply, with null when there is no "extend" object. The pointer
  // leads into the local `reply`, so it is valid only during this call.
  B_PhpManager::Instance().InitAgentResList(extend && extend->IsObject() ? extend : nullptr);
}

void B_PhpApi::ReportStep(ReportStepEnum stepId) {
  ReportStep(static_cast<int32_t>(stepId));
}

void B_PhpApi::ReportStep(int32_t stepId) {
  // Only formal builds report: the others start no task at all (the web build would compile
  // the whole of it on its first call, in the middle of the launch).
  if (!buildinfo::B_UpdateData::Instance().IsFormalSdk()) return;
  // The handle is dropped: nobody waits for the report or can stop it from here.
  sdk::B_SDKManager::Instance().NewStartCoroutine(ReportRequest(stepId));
}

platform::Task<void> B_PhpApi::ReportRequest(int32_t stepId) {
  if (!buildinfo::B_UpdateData::Instance().IsFormalSdk()) co_return;
  if (!B_PhpManager::config) {
    LogInfo("B_GetReportSend break" + std::to_string(stepId));
    co_return;
  }
  platform::Engine& engine = platform::Engine::Current();
  const auto& record = buildinfo::B_UpdateData::Instance();
  const auto& info = engine.GetDevice().Info();
  sdk::B_SDKManager& sdk = sdk::B_SDKManager::Instance();
  const auto& gameCode = B_PhpManager::config->game_code;

  // No player is known to this code, so the role consists of constants; the two server ids go as
  // numbers, the rest as text.
  JsonValue role;
  role.Add("id", "0");
  role.Add("name", "");
  role.Add("level", "0");
  role.Add("career", "");
  role.Add("sex", "0");
  role.Add("exp", "0");
  role.Add("power", "0");
  role.Add("server_id", 0);
  role.Add("vip_level", "0");
  role.Add("reg_server_id", 0);
  role.Add("is_internal", "regular");
  JsonValue game;
  // A config without a game code sends null here, not an empty text.
  game.Add("code", gameCode ? JsonValue(*gameCode) : JsonValue(nullptr));
  game.Add("version", record.GetVersionCode());
  JsonValue channel;
  channel.Add("username", "");
  channel.Add("parent_platform", record.GetAgent());
  // An absent text is null in the report.
  const std::optional<std::string> channelId = sdk.GetChannel();
  channel.Add("game_channel_id", channelId ? platform::JsonValue(*channelId) : nullptr);
  channel.Add("platform", record.GetAgent());
  JsonValue device;
  device.Add("net_type", GetWorkTypeToStr());
  device.Add("os_version", sdk.GetOSVersion());
  device.Add("imei_or_idfa", ImeiOrIdfa(sdk));
  device.Add("rom_size", sdk.GetTotalDiskSpace());
  device.Add("screen_widtw", engine.GetScreen().width);
  device.Add("screen_height", engine.GetScreen().height);
  device.Add("os_type", "android");
  device.Add("cpu_amount", info.processorCount);
  device.Add("name", info.deviceModel);
  device.Add("cpu_model", info.processorType);
  device.Add("ram_size", info.systemMemorySize * 1024);
  device.Add("id", sdk.GetRealyDeviceId());
  JsonValue event;
  event.Add("event", "dadian");
  event.Add("time_zone", "1");
  event.Add("function_id", stepId);
  event.Add("role", std::move(role));
  event.Add("game", std::move(game));
  event.Add("channel", std::move(channel));
  event.Add("device", std::move(device));

  ParamMap map;
  // Escaped because quotes, "&" and "=" inside the JSON would break the key=value form of the
  // query. The signature on the next line is made from the map holding this escaped text.
  map.Set("data", platform::EscapeDataString(platform::WriteJson(event)));
  map.Set("sign", GenReportSign(&map));
  // Both handlers are empty, so neither a failed nor an answered report changes anything here.
  co_await B_PhpManager::Instance().PostReportSend(
      stepId, GenParam(PhpApiType::log, map), [](const std::string&) {}, [](const std::string&) {});
}

}  // namespace hotlaunch::server
