/*
 * Builds the global tables through which game code calls the launcher. The X-macro lists expand to
 * one binding per operation, and Wrap or WrapMember deduces the argument and result conversions
 * from each signature. Functions written by hand serve the cases those converters don't fit, such
 * as ordered parameter maps, nested tables, coroutines and a value that keeps its kind. The
 * bindings copy no launcher state: instance getters run inside each call and property getters run
 * at each read. The sdkApi table is the one object built at binding time and then handed out again
 * and again.
 */
#include "hotlaunch/gameapi/game_api.h"

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/gameapi/bind.h"
#include "hotlaunch/launcher/aes_manager.h"
#include "hotlaunch/launcher/load_dll.h"
#include "hotlaunch/launcher/load_dll_ref_type.h"
#include "hotlaunch/launcher/simple_match.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/b_php_manager.h"

namespace hotlaunch::gameapi {

using launcher::LoadDll;
using platform::CodeTable;
using sdk::B_SDKManager;

namespace {

// Every public operation of the SDK manager that game code may call.
// clang-format off
#define HOTLAUNCH_SDK_OPERATIONS(X)                                                \
  X(CopyToClipboard) X(GetClipboardStr) X(GetDeviceUID) X(GetBatteryLevel)         \
  X(GetBatteryState) X(GetScreenOri) X(SetScreenBrightness) X(GetScreenBrightness) \
  X(GetNetworkType) X(GetSIMOperator) X(GetOSVersion) X(GetDeviceIDFA)             \
  X(GetDeviceIMEI) X(GetDeviceId) X(GetPackageName) X(GetMacAddress)               \
  X(GetVersionCode) X(GetVersionName) X(GetObbPath) X(SaveNotDisturbTime)          \
  X(ClearNotice) X(SendNormalNotice) X(SendActNotice) X(GetBuildTime)              \
  X(GetDefaultLanguage) X(OnGameLaunched) X(ShowSplash) X(OnLaunchError)           \
  X(OnLaunchFail) X(OnRestartError) X(RelaunchGame) X(InitSDK) X(IsInited)         \
  X(Login) X(Logout) X(Purchase) X(ExtraAPI) X(QuitGame) X(OpenURL)                \
  X(UploadPlayerInfo) X(GetChannel) X(GetExtraKey) X(OpenSensor) X(CloseSensor)    \
  X(IsSensorOpened) X(GetFreeDiskSpace) X(GetTotalDiskSpace) X(OpenCamera)         \
  X(OpenAlbum) X(CaptureScreen) X(StartPlayRecord) X(StopPlayRecord)               \
  X(StartRecord) X(StopRecord) X(GoToCleanDisk) X(RegisterInit) X(RegisterLogin)   \
  X(RegisterLogout) X(RegisterPurchase) X(RegisterExitNoUI)                        \
  X(RegisterExtraCallback) X(RegistermSDKQuitGameCallback)                         \
  X(RegisterBatteryLevelCallback) X(RegisterBatteryStateCallback)                  \
  X(RegisterNetworkCallback) X(RegisterRecordVolumeCallback)                       \
  X(RegisterScreenRotatedCallback) X(RegisterApplicationFocusCallback)             \
  X(RegisterGyroscopeCallback) X(RegisterAccelerometerCallback) X(ClearCallbacks)  \
  X(OnOpenCameraResult) X(OnOpenAlbumResult) X(OnCaptureScreenResult)              \
  X(OnBatteryLevelChanged) X(OnBatteryStateChanged) X(OnNetworkChanged)            \
  X(OnScreenRotated) X(OnStartPlayRecordCallBack) X(OnStopPlayRecordCallBack)      \
  X(OnRecordVolumeCallback) X(OnStartRecordCallBack) X(OnRealStartRecordCallBack)  \
  X(OnStopRecordCallBack) X(OnInit) X(OnLogin) X(OnLogout) X(OnPurchase)           \
  X(OnExitNoUI) X(OnExtraAPI) X(onSDKQuitGame) X(OnGyroscopeCallBack)              \
  X(OnAccelerometerCallBack) X(OnCleanDiskCallback) X(GetRealyDeviceId) X(GetGuid) \
  X(ShakePhone) X(QuickFixClient)
// clang-format on

// The implementation's own operations, which B_SDKManager.sdkApi hands out.
// clang-format off
#define HOTLAUNCH_ISDKAPI_OPERATIONS(X)                                            \
  X(GetBuildTime) X(GetDefaultLanguage) X(OnGameLaunched) X(ShowSplash)            \
  X(OnLaunchError) X(OnLaunchFail) X(OnRestartError) X(RelaunchGame) X(OpenCamera) \
  X(OpenAlbum) X(CaptureScreen) X(GetFreeDiskSpace) X(GetTotalDiskSpace)           \
  X(GoToCleanDisk) X(CopyToClipboard) X(GetClipboardStr) X(GetDeviceUID)           \
  X(GetBatteryLevel) X(GetBatteryState) X(GetScreenOri) X(SetScreenBrightness)     \
  X(GetScreenBrightness) X(GetNetworkType) X(GetSIMOperator) X(GetOSVersion)       \
  X(GetDeviceIDFA) X(GetDeviceIMEI) X(GetDeviceId) X(GetPackageName)               \
  X(GetMacAddress) X(GetVersionCode) X(GetVersionName) X(GetObbPath)               \
  X(IsSensorOpened) X(OpenSensor) X(CloseSensor) X(StartPlayRecord)                \
  X(StopPlayRecord) X(StartRecord) X(StopRecord) X(SaveNotDisturbTime)             \
  X(ClearNotice) X(SendNormalNotice) X(SendActNotice) X(InitSDK) X(IsInited)       \
  X(Login) X(Logout) X(Purchase) X(UploadPlayerInfo) X(ExtraAPI) X(QuitGame)       \
  X(OpenURL) X(GetChannel) X(GetExtraKey)
// clang-format on

// clang-format off
#define HOTLAUNCH_UPDATE_DATA_OPERATIONS(X)                                 \
  X(InitGameVersion) X(GetVersionCode) X(GetGameResVersion) X(GetAgent)     \
  X(IsDevelopment) X(IsRelease) X(IsIntranet) X(IsExtranet) X(IsProduction) \
  X(IsFormalSdk)
// clang-format on

// clang-format off
#define HOTLAUNCH_LOAD_DLL_OPERATIONS(X)                                   \
  X(GetPlatformString) X(GetOsCode) X(GetEncryptAssetData) X(GetAssetData) \
  X(GetLuaMD5) X(GetUpdateServer) X(GetDllBaseMd5) X(StorageSetInt)        \
  X(StorageGetInt) X(StorageSetString) X(StorageGetString) X(StorageSave)     \
  X(MarkHealthy)
// clang-format on

std::shared_ptr<CodeTable> ConfigTable(const server::URLConfig& c) {
  // The table is a snapshot with its own copies of the texts, so changes that game code makes to
  // it don't reach the configuration.
  auto t = std::make_shared<CodeTable>();
  // An absent text is still entered under its name, with a nil value. A new optional text of the
  // configuration needs one more put line to become visible to game code.
  auto put = [&](CodeTable& table, const char* name, const std::optional<std::string>& v) {
    table.fields.emplace_back(name, Conv<std::optional<std::string>>::To(v));
  };
  put(*t, "game_code", c.game_code);
  put(*t, "center1", c.center1);
  put(*t, "center2", c.center2);
  put(*t, "center3", c.center3);
  put(*t, "cdnURL", c.cdnURL);
  put(*t, "reportURL", c.reportURL);
  put(*t, "photoURL", c.photoURL);
  put(*t, "speechURL", c.speechURL);
  put(*t, "itnCdnURL", c.itnCdnURL);
  // These two skip put, which takes optional texts only.
  t->fields.emplace_back("hotfix", c.hotfix);
  t->fields.emplace_back("cancel", c.cancel);
  // Unlike an absent text, an absent url adds no entry at all, so the nested table exists only
  // when the configuration carries one.
  if (c.url) {
    auto u = std::make_shared<CodeTable>();
    const server::Url& url = *c.url;
    put(*u, "centerURL", url.centerURL);
    put(*u, "loginurl", url.loginurl);
    put(*u, "payUrl", url.payUrl);
    put(*u, "orderUrl", url.orderUrl);
    put(*u, "speechUploadURL", url.speechUploadURL);
    put(*u, "speechDownloadURL", url.speechDownloadURL);
    put(*u, "photoUploadURL", url.photoUploadURL);
    put(*u, "photoDownloadURL", url.photoDownloadURL);
    put(*u, "photoDelURL", url.photoDelURL);
    put(*u, "phpKey", url.phpKey);
    put(*u, "photoKey", url.photoKey);
    put(*u, "reportKey", url.reportKey);
    put(*u, "yySKey", url.yySKey);
    // The move empties u, so every nested field has to be put before this line.
    t->fields.emplace_back("url", CodeValue(std::move(u)));
  }
  return t;
}

// LoadDllRefType.Format(format, arg): the argument keeps its own kind.
CodeValue FormatOne(const platform::CodeArgs& args) {
  // The format pointer below is used until the function returns, so the value it was read from is
  // held in a local for just as long.
  const CodeValue formatArg = args.Plain(0);
  const std::string* format = formatArg.String();
  if (!format) BadArgument("LoadDllRefType.Format", 0, "a text");
  const CodeValue arg = args.Plain(1);
  using launcher::LoadDllRefType;
  // Nil is handled before the kind checks because it would match none of them and end in the error
  // at the bottom.
  if (arg.IsNil()) return CodeValue(LoadDllRefType::Format(*format, ""));
  // std::get_if matches only the kind actually held, so the integer 3 reaches the int64_t overload
  // as 3. Going through Conv<double> instead would accept it too, but turn it into 3.0 and could
  // change the formatted text.
  if (const bool* b = std::get_if<bool>(&arg.value))
    return CodeValue(LoadDllRefType::Format(*format, *b));
  if (const int64_t* n = std::get_if<int64_t>(&arg.value))
    return CodeValue(LoadDllRefType::Format(*format, *n));
  if (const double* d = std::get_if<double>(&arg.value))
    return CodeValue(LoadDllRefType::Format(*format, *d));
  if (const std::string* s = arg.String()) return CodeValue(LoadDllRefType::Format(*format, *s));
  // Tables and functions end up here. Index 1 is reported as argument 2, since BadArgument counts
  // from one.
  BadArgument("LoadDllRefType.Format", 1, "a text, number or boolean");
}

// B_SDKManager.sdkApi: a table of the implementation's operations, each calling the
// implementation that is active when it is called.
std::shared_ptr<CodeTable> SdkApiTable() {
  // WrapBound runs this getter in every call, so a table that a script has kept follows a change
  // of implementation. The null check is needed although the property hides the table when there
  // is none: a script may have stored the table earlier.
  auto implementation = []() -> sdk::ISdkApi& {
    sdk::ISdkApi* api = B_SDKManager::Instance().sdkApi();
    if (!api) throw std::logic_error("B_SDKManager.sdkApi: there is no SDK implementation");
    return *api;
  };
  auto table = std::make_shared<CodeTable>();
// The name serves as field, error prefix and member at once: Login becomes the field "Login", and
// its argument errors start with "B_SDKManager.sdkApi.Login". A table field holds its function
// through a shared pointer, hence the make_shared.
#define SDK_API_FIELD(name)                                              \
  table->fields.emplace_back(                                            \
      #name, CodeValue(std::make_shared<const platform::NativeFunction>( \
                 WrapMember("B_SDKManager.sdkApi." #name, &sdk::ISdkApi::name, implementation))));
  // Each listed name must be a member of ISdkApi with a single overload, or the member pointer
  // can't be deduced. Its parameter and result types need a matching Conv.
  HOTLAUNCH_ISDKAPI_OPERATIONS(SDK_API_FIELD)
#undef SDK_API_FIELD
  return table;
}

// A task that runs a game function as a coroutine: `coroutine.yield()` waits for the next
// frame, `coroutine.yield(seconds)` for that many seconds of scaled time.
platform::Task<void> RunRoutine(std::unique_ptr<platform::CodeRoutine> routine) {
  // The routine is a by-value parameter, so the task's frame owns it across every wait. A function
  // that yields once plainly, once with 0.5 and then returns is resumed three times: the task
  // waits a frame, then half a second, then ends without a further wait.
  for (auto step = routine->Resume(); !step.done; step = routine->Resume()) {
    // A wait of zero or less also gives up the current frame, so a script looping on such yields
    // can't hold up the frame.
    if (step.waitSeconds > 0)
      co_await platform::WaitForSeconds(step.waitSeconds);
    else
      co_await platform::NextFrame{};
  }
}

// B_SDKManager.NewStartCoroutine(fn): the handle of the started coroutine, nil for none.
CodeValue NewStartCoroutine(const platform::CodeArgs& args) {
  const CodeValue first = args.Plain(0);
  // Nil is a request to start nothing and answers nil, while any other value that isn't a function
  // is an error.
  if (first.IsNil()) return {};
  const auto* fn = first.Function();
  if (!fn) BadArgument("B_SDKManager.NewStartCoroutine", 0, "a function");
  platform::Coroutine started =
      B_SDKManager::Instance().NewStartCoroutine(RunRoutine((*fn)->StartRoutine()));
  // The handle crosses to game code as the coroutine's plain integer id.
  return started ? CodeValue(static_cast<int64_t>(started.id)) : CodeValue();
}

// A parameter map from game code: a list of {key, value} pairs, since a Lua table keeps no
// order and the order of a query is the order of its parameters. Nil stands for no map.
// The one argument converted whole, within the conversion's budget.
std::optional<server::ParamMap> ParamsFrom(const platform::CodeArgs& args, size_t i,
                                           const std::string& op) {
  // Testing the plain form first means the costlier whole conversion runs only when something was
  // given.
  if (args.Plain(i).IsNil()) return std::nullopt;
  // The pairs are tables inside a table, which the plain form doesn't walk. The local also keeps
  // the converted list alive while the loop reads through the table pointer.
  const CodeValue list = args.Whole(i);
  const auto* table = list.Table();
  if (!table) BadArgument(op, i, "a list of {key, value} pairs");
  server::ParamMap map;
  // For example {{"uid", 7}, {"zone", "a"}} sets uid first and zone second. Only list items are
  // read; named fields of the table are passed over. A bad pair throws, and the partly filled map
  // is dropped.
  for (const CodeValue& item : (*table)->items) {
    const auto* pair = item.Table();
    // The order of the tests matters: the size has to be known before the first item is looked at.
    if (!pair || (*pair)->items.size() != 2 || !(*pair)->items[0].String())
      BadArgument(op, i, "a list of {key, value} pairs");
    // A text stays as it is, so "7" is not turned into a number. Anything else must be a whole
    // number: 3.0 is taken as 3, while 3.5 or a boolean is refused with an error naming the whole
    // argument, not the pair.
    const CodeValue& value = (*pair)->items[1];
    if (const std::string* text = value.String())
      map.Set(*(*pair)->items[0].String(), *text);
    else
      map.Set(*(*pair)->items[0].String(), Conv<int64_t>::From(value, op, i));
  }
  return map;
}

}  // namespace

// Binding fetches no instance and runs no launcher operation, so it can be done before the
// launcher is created.
void BindGameApi(platform::CodeRuntime& rt) {
  // The reference return type has to be spelled out, since a deduced one would be a value and
  // calls would not act on the shared instance.
  auto sdkManager = []() -> B_SDKManager& { return B_SDKManager::Instance(); };
#define BIND_SDK(name)                   \
  rt.BindFunction("B_SDKManager", #name, \
                  WrapMember("B_SDKManager." #name, &B_SDKManager::name, sdkManager));
  // A further operation needs only its name in the list. NewStartCoroutine stays out of it because
  // it takes a task, for which there is no Conv.
  HOTLAUNCH_SDK_OPERATIONS(BIND_SDK)
#undef BIND_SDK
  rt.BindFunction("B_SDKManager", "NewStartCoroutine", NewStartCoroutine);
  // The capture builds the table once, here. Each read then only tests whether an implementation
  // exists, giving nil or that same table.
  rt.BindProperty("B_SDKManager", "sdkApi", [table = SdkApiTable()] {
    return B_SDKManager::Instance().sdkApi() ? CodeValue(table) : CodeValue();
  });

  auto updateData = []() -> buildinfo::B_UpdateData& {
    return buildinfo::B_UpdateData::Instance();
  };
#define BIND_UPDATE_DATA(name)           \
  rt.BindFunction("B_UpdateData", #name, \
                  WrapMember("B_UpdateData." #name, &buildinfo::B_UpdateData::name, updateData));
  // InitGameVersion is listed as well, so game code can load the record again, and the accessors
  // then answer from the new one.
  HOTLAUNCH_UPDATE_DATA_OPERATIONS(BIND_UPDATE_DATA)
#undef BIND_UPDATE_DATA

#define BIND_LOAD_DLL(name) \
  rt.BindFunction("LoadDll", #name, Wrap("LoadDll." #name, &LoadDll::name));
  HOTLAUNCH_LOAD_DLL_OPERATIONS(BIND_LOAD_DLL)
#undef BIND_LOAD_DLL
  rt.BindProperty("LoadDll", "AOTMetaAssemblyNames", [] {
    // Each read gives a new table, so editing it leaves the launcher's list alone.
    return Conv<std::vector<std::string>>::To(LoadDll::AOTMetaAssemblyNames());
  });

  // Under these names game code gets the text forms: Encrypt returns Base64 and Decrypt expects
  // it.
  rt.BindFunction("AESManager", "Encrypt",
                  Wrap("AESManager.Encrypt", &launcher::AESManager::EncryptText));
  rt.BindFunction("AESManager", "Decrypt",
                  Wrap("AESManager.Decrypt", &launcher::AESManager::DecryptText));
  rt.BindFunction("LoadDllRefType", "Format", FormatOne);
  rt.BindProperty("SimpleMatch", "isKuangPing",
                  [] { return CodeValue(launcher::SimpleMatch::isKuangPing); });

  using server::B_PhpApi;
  // The optional converter makes an unset md5 read as nil.
  rt.BindProperty("B_PhpApi", "md5",
                  [] { return Conv<std::optional<std::string>>::To(B_PhpApi::md5); });
  rt.BindProperty("B_PhpApi", "resUrl", [] { return CodeValue(B_PhpApi::resUrl); });
  rt.BindProperty("B_PhpApi", "fallbackResUrl", [] { return CodeValue(B_PhpApi::fallbackResUrl); });
  rt.BindProperty("B_PhpApi", "mGetVersionJsonStr",
                  [] { return CodeValue(B_PhpApi::mGetVersionJsonStr); });
  rt.BindProperty("B_PhpApi", "mCDNRandom", [] { return CodeValue(B_PhpApi::mCDNRandom); });
  rt.BindProperty("B_PhpApi", "inAuditing", [] { return CodeValue(B_PhpApi::inAuditing); });
  rt.BindFunction("B_PhpApi", "timeStamp", Wrap("B_PhpApi.timeStamp", &B_PhpApi::timeStamp));
  rt.BindFunction("B_PhpApi", "GetWorkTypeToStr",
                  Wrap("B_PhpApi.GetWorkTypeToStr", &B_PhpApi::GetWorkTypeToStr));
  rt.BindFunction("B_PhpApi", "ToMD5", [](const platform::CodeArgs& args) {
    // Without Wrap, the operation's name and the argument index are passed by hand and must match
    // the binding, or errors would point to the wrong place.
    return CodeValue(B_PhpApi::ToMD5(Conv<std::string>::From(args.Plain(0), "B_PhpApi.ToMD5", 0)));
  });
  rt.BindFunction("B_PhpApi", "GenParam", [](const platform::CodeArgs& args) {
    const char* op = "B_PhpApi.GenParam";
    // The conversion requires a whole number that fits int32_t, so 5000000000 is refused. The cast
    // itself doesn't test that the number names an enumerator.
    auto action = static_cast<server::PhpApiType>(Conv<int32_t>::From(args.Plain(0), op, 0));
    std::optional<server::ParamMap> params = ParamsFrom(args, 1, op);
    // Nil and an empty list come to the same here: both pass an empty map.
    return CodeValue(B_PhpApi::GenParam(action, params ? *params : server::ParamMap()));
  });
  rt.BindFunction("B_PhpApi", "GenSign", [](const platform::CodeArgs& args) {
    std::optional<server::ParamMap> params = ParamsFrom(args, 0, "B_PhpApi.GenSign");
    // Here nil stays distinct from an empty list, as a null pointer. The pointer leads into the
    // local, which lives until the call is over.
    return CodeValue(B_PhpApi::GenSign(params ? &*params : nullptr));
  });
  rt.BindFunction("B_PhpApi", "GenReportSign", [](const platform::CodeArgs& args) {
    std::optional<server::ParamMap> params = ParamsFrom(args, 0, "B_PhpApi.GenReportSign");
    return CodeValue(B_PhpApi::GenReportSign(params ? &*params : nullptr));
  });
  rt.BindFunction(
      "B_PhpApi", "ReportStep",
      Wrap("B_PhpApi.ReportStep", static_cast<void (*)(int32_t)>(&B_PhpApi::ReportStep)));

  using server::B_PhpManager;
  // The value is nil until a configuration is set, and every read builds the whole table anew. A
  // script that needs several fields does better to read it once and keep it.
  rt.BindProperty("B_PhpManager", "config", [] {
    return B_PhpManager::config ? CodeValue(ConfigTable(*B_PhpManager::config)) : CodeValue();
  });
  auto phpManager = []() -> B_PhpManager& { return B_PhpManager::Instance(); };
  rt.BindFunction("B_PhpManager", "GetApiURL",
                  WrapMember("B_PhpManager.GetApiURL", &B_PhpManager::GetApiURL, phpManager));
  rt.BindFunction("B_PhpManager", "GetItnCdnURL",
                  WrapMember("B_PhpManager.GetItnCdnURL", &B_PhpManager::GetItnCdnURL, phpManager));
  // Arguments are ignored. The result has one named field per entry, added in key order because
  // std::map is sorted.
  rt.BindFunction("B_PhpManager", "GetAgentResNameList", [](const platform::CodeArgs&) {
    return Conv<std::map<std::string, std::string>>::To(B_PhpManager::GetAgentResNameList());
  });
}

}  // namespace hotlaunch::gameapi
