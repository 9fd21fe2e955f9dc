/*
 * Drives B_SDKManager from both sides. Requests go down: a test calls the manager and compares the
 * result and the line the recording implementation notes in its calls. Answers come up: Send
 * delivers a named message to the manager, which passes its text to the callback stored by an
 * earlier registration or request. Other tests follow the manager's life: which implementation it
 * is made on, what goes when its object is destroyed, and the generated identifier that stays in
 * the settings. The implementation factory is static, so tests that depend on it set it before the
 * Instance() call that makes a manager.
 */
#include "hotlaunch/sdk/b_sdk_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/ports/desktop/sqlite_settings.h"
#include "hotlaunch/sdk/android/b_sdk_android.h"
#include "hotlaunch/sdk/channel/b_sdk_vorlen.h"
#include "sdk/sdk_fixture.h"

namespace hotlaunch::sdk {
namespace {

using platform::LogLevel;
using test::SdkHost;

// These overloads turn results into text so that one table can compare them all. std::to_string
// prints six decimals, so 0.25 reads "0.250000" in a row.
std::string Text(float v) {
  return std::to_string(v);
}
// Both integer widths need an overload: with one of them missing, a result of that width could
// become ambiguous between the remaining number overloads.
std::string Text(int64_t v) {
  return std::to_string(v);
}
std::string Text(int32_t v) {
  return std::to_string(v);
}
// A string literal passed to Text would land here, because a pointer converts to bool before it
// converts to std::string. The rows therefore pass results that already have type std::string.
std::string Text(bool v) {
  return v ? "true" : "false";
}
// The quotes keep an empty string result, shown as two quotes, apart from the bare "" that stands
// for an operation without a result.
std::string Text(const std::string& v) {
  return "\"" + v + "\"";
}
// The word absent has no quotes, so it cannot be confused with a string whose content is "absent".
std::string Text(const std::optional<std::string>& v) {
  return v ? Text(*v) : "absent";
}

// One row serves two tests, once with an implementation and once without, so run must not depend
// on an earlier run.
struct Forwarding {
  const char* call;  // what the implementation records
  std::function<std::string(B_SDKManager&)> run;
  const char* withImplementation;
  const char* without;
};

// An operation without a result, as a row of the table below.
std::function<std::string(B_SDKManager&)> Void(std::function<void(B_SDKManager&)> run) {
  // Copies run into the lambda, because the returned function is stored in the table long after
  // this parameter is gone. The empty string it returns matches both result columns of such a row.
  return [run](B_SDKManager& m) {
    run(m);
    return std::string();
  };
}

// Every forwarding operation: what reaches the implementation and what the manager answers
// with and without one ("" for operations without a result).
// clang-format off
const Forwarding kForwarding[] = {
    {"CopyToClipboard(c)", Void([](B_SDKManager& m) { m.CopyToClipboard("c"); }), "", ""},
    {"GetClipboardStr", [](B_SDKManager& m) { return Text(m.GetClipboardStr()); }, "\"clip\"", "\"\""},
    {"GetDeviceUID", [](B_SDKManager& m) { return Text(m.GetDeviceUID()); }, "\"uid\"", "\"\""},
    {"GetBatteryLevel", [](B_SDKManager& m) { return Text(m.GetBatteryLevel()); }, "0.250000", "1.000000"},
    {"GetBatteryState", [](B_SDKManager& m) { return Text(m.GetBatteryState()); }, "3", "-1"},
    {"GetScreenOri", [](B_SDKManager& m) { return Text(m.GetScreenOri()); }, "4", "0"},
    {"SetScreenBrightness(0.300000)", Void([](B_SDKManager& m) { m.SetScreenBrightness(0.3f); }), "", ""},
    {"GetScreenBrightness", [](B_SDKManager& m) { return Text(m.GetScreenBrightness()); }, "0.500000", "0.000000"},
    {"GetNetworkType", [](B_SDKManager& m) { return Text(m.GetNetworkType()); }, "6", "0"},
    {"GetSIMOperator", [](B_SDKManager& m) { return Text(m.GetSIMOperator()); }, "7", "0"},
    {"GetOSVersion", [](B_SDKManager& m) { return Text(m.GetOSVersion()); }, "\"os\"", "\"\""},
    {"GetDeviceIDFA", [](B_SDKManager& m) { return Text(m.GetDeviceIDFA()); }, "\"idfa-1\"", "\"\""},
    {"GetDeviceIMEI", [](B_SDKManager& m) { return Text(m.GetDeviceIMEI()); }, "\"imei-1\"", "\"\""},
    {"GetDeviceId", [](B_SDKManager& m) { return Text(m.GetDeviceId()); }, "\"android-1\"", "\"\""},
    {"GetPackageName", [](B_SDKManager& m) { return Text(m.GetPackageName()); }, "\"pkg\"", "\"\""},
    {"GetMacAddress", [](B_SDKManager& m) { return Text(m.GetMacAddress()); }, "\"mac\"", "\"\""},
    {"GetVersionCode", [](B_SDKManager& m) { return Text(m.GetVersionCode()); }, "\"vc\"", "\"\""},
    {"GetVersionName", [](B_SDKManager& m) { return Text(m.GetVersionName()); }, "\"vn\"", "\"\""},
    {"GetObbPath(o)", [](B_SDKManager& m) { return Text(m.GetObbPath("o")); }, "\"obb\"", "\"\""},
    {"SaveNotDisturbTime(a,b)", Void([](B_SDKManager& m) { m.SaveNotDisturbTime("a", "b"); }), "", ""},
    {"ClearNotice(5)", Void([](B_SDKManager& m) { m.ClearNotice(5); }), "", ""},
    {"SendNormalNotice(t,c,99,2)", Void([](B_SDKManager& m) { m.SendNormalNotice("t", "c", 99, 2); }), "", ""},
    {"SendActNotice(i,t,c,3)", Void([](B_SDKManager& m) { m.SendActNotice("i", "t", "c", 3); }), "", ""},
    {"GetBuildTime", [](B_SDKManager& m) { return Text(m.GetBuildTime()); }, "\"bt\"", "\"\""},
    {"GetDefaultLanguage", [](B_SDKManager& m) { return Text(m.GetDefaultLanguage()); }, "\"xx\"", "absent"},
    {"OnGameLaunched", Void([](B_SDKManager& m) { m.OnGameLaunched(); }), "", ""},
    {"ShowSplash", Void([](B_SDKManager& m) { m.ShowSplash(); }), "", ""},
    {"OnLaunchError", Void([](B_SDKManager& m) { m.OnLaunchError(); }), "", ""},
    {"OnLaunchFail", Void([](B_SDKManager& m) { m.OnLaunchFail(); }), "", ""},
    {"OnRestartError", Void([](B_SDKManager& m) { m.OnRestartError(); }), "", ""},
    {"RelaunchGame", Void([](B_SDKManager& m) { m.RelaunchGame(); }), "", ""},
    {"InitSDK", Void([](B_SDKManager& m) { m.InitSDK(); }), "", ""},
    {"IsInited", [](B_SDKManager& m) { return Text(m.IsInited()); }, "true", "false"},
    {"Login", Void([](B_SDKManager& m) { m.Login(); }), "", ""},
    {"Logout", Void([](B_SDKManager& m) { m.Logout(); }), "", ""},
    {"Purchase({\"id\":1})", Void([](B_SDKManager& m) { m.Purchase("{\"id\":1}"); }), "", ""},
    {"ExtraAPI(2,x)", Void([](B_SDKManager& m) { m.ExtraAPI(2, "x"); }), "", ""},
    {"QuitGame(false)", Void([](B_SDKManager& m) { m.QuitGame(false); }), "", ""},
    {"OpenURL(http://a)", Void([](B_SDKManager& m) { m.OpenURL("http://a"); }), "", ""},
    {"UploadPlayerInfo(p)", Void([](B_SDKManager& m) { m.UploadPlayerInfo("p"); }), "", ""},
    {"GetChannel", [](B_SDKManager& m) { return Text(m.GetChannel()); }, "\"chan\"", "\"No SDKAPI\""},
    {"GetExtraKey(9)", [](B_SDKManager& m) { return Text(m.GetExtraKey(9)); }, "\"key\"", "\"No SDKAPI\""},
    {"OpenSensor(1)", Void([](B_SDKManager& m) { m.OpenSensor(1); }), "", ""},
    {"CloseSensor(1)", Void([](B_SDKManager& m) { m.CloseSensor(1); }), "", ""},
    {"IsSensorOpened(2)", [](B_SDKManager& m) { return Text(m.IsSensorOpened(2)); }, "true", "false"},
    {"GetFreeDiskSpace(/x)", [](B_SDKManager& m) { return Text(m.GetFreeDiskSpace("/x")); }, "11", "-1"},
    {"GetTotalDiskSpace", [](B_SDKManager& m) { return Text(m.GetTotalDiskSpace()); }, "12", "-1"},
    {"StartPlayRecord(r.amr)", Void([](B_SDKManager& m) { m.StartPlayRecord("r.amr", nullptr, nullptr); }), "", ""},
    {"StopPlayRecord", Void([](B_SDKManager& m) { m.StopPlayRecord(nullptr); }), "", ""},
    {"StopRecord", Void([](B_SDKManager& m) { m.StopRecord(nullptr); }), "", ""},
    {"GoToCleanDisk", Void([](B_SDKManager& m) { m.GoToCleanDisk(nullptr); }), "", ""},
    {"OpenAlbum(,3,4)", Void([](B_SDKManager& m) { m.OpenAlbum("", 3, 4, nullptr); }), "", ""},
};
// clang-format on

TEST(BSdkManagerTest, ForwardsWithAnImplementation) {
  // The default SdkHost puts a recording implementation behind the manager; the quoted answers in
  // the table are that implementation's fixed values.
  SdkHost s;
  for (const Forwarding& f : kForwarding) {
    // Emptied for each row, so the comparison below demands exactly one call: a missing, doubled
    // or additional call fails that row.
    s.sdk->calls.clear();
    EXPECT_EQ(f.run(*s.manager), f.withImplementation) << f.call;
    EXPECT_EQ(s.sdk->calls, std::vector<std::string>{f.call}) << f.call;
  }
}

TEST(BSdkManagerTest, AnswersDefaultsWithoutAnImplementation) {
  // The false leaves the manager without an implementation, and the assertion makes sure of it
  // before the default answers are compared.
  SdkHost s(false);
  ASSERT_EQ(s.manager->sdkApi(), nullptr);
  for (const Forwarding& f : kForwarding) EXPECT_EQ(f.run(*s.manager), f.without) << f.call;
  const auto errors = [&](const char* text) { return s.host.log().Count(text); };
  // Counted over the whole table, so these numbers change if a row is added or removed that logs
  // one of the two texts.
  EXPECT_EQ(errors("sdkApi is not initialized, but you are trying to access it!"), 1u);
  EXPECT_EQ(errors("sdkApi is not inited"), 2u);  // free and total disk space
  // Whatever else the rows log must also be at error level; a stray warning or information line
  // fails here.
  for (const auto& line : s.host.log().lines()) EXPECT_EQ(line.level, LogLevel::Error) << line.text;
}

TEST(BSdkManagerTest, AndroidRuleFollowsTheBuildRecord) {
  // Each round has its own host, so the manager is made afresh and picks its implementation from
  // that round's record.
  for (bool formal : {false, true}) {
    platform::testing::TestHost host;
    // The record is a resource that InitGameVersion reads, so it has to be set first. An empty
    // object has no FormalSdk entry and counts as not formal.
    host.resources().Set("GameVersion", formal ? R"({"FormalSdk":true})" : "{}");
    buildinfo::B_UpdateData::Instance().InitGameVersion();
    // A null factory brings back the built-in rule, which is what this test is about.
    B_SDKManager::SetImplementationFactory(nullptr);
    ISdkApi* api = B_SDKManager::Instance().sdkApi();
    // A formal build must pass both casts, because B_SdkVorlen is a B_SdkAndroid too. Only this
    // first cast tells the two builds apart.
    EXPECT_EQ(dynamic_cast<B_SdkVorlen*>(api) != nullptr, formal);
    EXPECT_NE(dynamic_cast<B_SdkAndroid*>(api), nullptr);
  }
}

TEST(BSdkManagerTest, WithoutABuildRecordTheManagerExistsOnItsDefaultPaths) {
  platform::testing::TestHost host;  // nothing has read the build record yet
  B_SDKManager::SetImplementationFactory(nullptr);
  B_SDKManager* manager = nullptr;
  // Asking for the manager this early must not throw: it is made without an implementation, warns,
  // and answers with defaults.
  ASSERT_NO_THROW(manager = &B_SDKManager::Instance());
  EXPECT_EQ(manager->sdkApi(), nullptr);
  EXPECT_EQ(manager->GetChannel(), "No SDKAPI");
  EXPECT_TRUE(host.log().Has(
      LogLevel::Warning,
      "B_SDKManager: the build version record has not been read; no SDK implementation"));
  // A further access returns the same manager instead of trying again with a new one.
  EXPECT_EQ(&B_SDKManager::Instance(), manager);
  std::string login = "none";
  manager->RegisterLogin([&](const std::string& r) { login = r; });
  // Sent through the engine by object name, as there is no SdkHost here. It shows that callbacks
  // work without an implementation.
  host.engine().SendMessage("B_SDKManager", "OnLogin", "{\"uid\":\"1\"}");
  host.Step();
  EXPECT_EQ(login, "{\"uid\":\"1\"}");
  EXPECT_EQ(host.log().Containing("has no method").size(), 0u);
}

TEST(BSdkManagerTest, RegistrationReplacesAndNoneClears) {
  SdkHost s;
  std::vector<std::string> got;
  s.manager->RegisterLogin([&](const std::string& r) { got.push_back("a:" + r); });
  s.manager->RegisterLogin([&](const std::string& r) { got.push_back("b:" + r); });
  s.Send("OnLogin", "{\"uid\":\"1\"}");
  // Null removes the callback, so "again" reaches nobody and the list keeps its single entry from
  // the second registration.
  s.manager->RegisterLogin(nullptr);
  s.Send("OnLogin", "again");
  EXPECT_EQ(got, std::vector<std::string>{"b:{\"uid\":\"1\"}"});
}

TEST(BSdkManagerTest, OneShotAnswersReachTheirCallbackOnce) {
  SdkHost s;
  std::vector<std::string> got;
  // The tag is captured by value because it is a parameter of the outer lambda and would be gone
  // when the answer comes; the list outlives both and is captured by reference.
  auto text = [&](const char* tag) {
    return [&, tag](const std::string& r) { got.push_back(std::string(tag) + r); };
  };
  const std::string storage = s.host.engine().Application().persistentDataPath;
  s.manager->OpenAlbum(storage + "/album/p.png", 1, 1, text("album:"));
  s.manager->CaptureScreen(storage + "/shots/s.png", 1, 1, text("shot:"));
  s.manager->StartRecord(storage + "/rec/r.amr", text("rec:"), text("real:"), true);
  s.manager->GoToCleanDisk([&] { got.push_back("clean"); });
  // The first round delivers five entries. In the second only OnRealStartRecordCallBack still has
  // a callback, which adds one "real:X" and makes six.
  for (int i = 0; i < 2; ++i) {
    s.Send("OnOpenAlbumResult", "A");
    s.Send("OnCaptureScreenResult", "S");
    s.Send("OnStartRecordCallBack", "R");
    s.Send("OnRealStartRecordCallBack", "X");  // not one-shot
    s.Send("OnCleanDiskCallback");
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"album:A", "shot:S", "rec:R", "real:X", "clean", "real:X"}));
  // Two each: the message is logged even when its callback has already been used up.
  EXPECT_EQ(s.host.log().Count("OnOpenAlbumResult: A"), 2u);
  EXPECT_EQ(s.host.log().Count("OnCaptureScreenResult: S"), 2u);
  EXPECT_EQ(s.host.log().Count("OnStartRecordCallBack: R"), 2u);
  // The requests above created the folder part of their paths, each in a different folder.
  for (const char* folder : {"album", "shots", "rec"})
    EXPECT_TRUE(std::filesystem::is_directory(storage + "/" + folder)) << folder;
}

TEST(BSdkManagerTest, NewRequestReplacesAPendingOneShotCallback) {
  SdkHost s;
  std::vector<std::string> got;
  // An empty path has no folder part, so nothing is created and only the callback matters here.
  s.manager->OpenAlbum("", 1, 1, [&](const std::string& r) { got.push_back("first:" + r); });
  s.manager->OpenAlbum("", 1, 1, [&](const std::string& r) { got.push_back("second:" + r); });
  // The first answer goes to the second request, and the callback of the first request never runs.
  // The next message finds the slot already empty.
  s.Send("OnOpenAlbumResult", "1");
  s.Send("OnOpenAlbumResult", "2");
  EXPECT_EQ(got, std::vector<std::string>{"second:1"});
}

TEST(BSdkManagerTest, ClearCallbacksKeepsOnlyTheRecordVolumeCallback) {
  SdkHost s;
  int calls = 0;
  std::vector<int32_t> volumes;
  // All the callbacks that must go share one counter, so any survivor shows up as a count other
  // than 0.
  auto text = [&](const std::string&) { ++calls; };
  auto none = [&] { ++calls; };
  B_SDKManager& m = *s.manager;
  m.RegisterInit(text);
  m.RegisterLogin(text);
  m.RegisterLogout(text);
  m.RegisterPurchase(text);
  m.RegisterExitNoUI(text);
  m.RegisterExtraCallback(text);
  m.RegistermSDKQuitGameCallback(text);
  m.RegisterBatteryLevelCallback(text);
  m.RegisterBatteryStateCallback(text);
  m.RegisterNetworkCallback(text);
  m.RegisterScreenRotatedCallback(text);
  m.RegisterApplicationFocusCallback([&](bool) { ++calls; });
  m.RegisterGyroscopeCallback(text);
  m.RegisterAccelerometerCallback(text);
  // Kept out of the shared counter because this one is meant to survive ClearCallbacks; its values
  // go into a list of their own.
  m.RegisterRecordVolumeCallback([&](int32_t v) { volumes.push_back(v); });
  m.OpenAlbum("", 1, 1, text);
  m.CaptureScreen("shot.png", 1, 1, text);
  m.StartPlayRecord("p", none, none);
  m.StartRecord("r", text, text, false);
  m.StopRecord(none);
  m.GoToCleanDisk(none);
  m.ClearCallbacks();

  // Messages are sent even where nothing was registered, such as OnOpenCameraResult: they must
  // pass quietly and still find their method.
  for (const char* method : {"OnOpenCameraResult",
                             "OnOpenAlbumResult",
                             "OnCaptureScreenResult",
                             "OnBatteryLevelChanged",
                             "OnBatteryStateChanged",
                             "OnNetworkChanged",
                             "OnScreenRotated",
                             "OnStartPlayRecordCallBack",
                             "OnStopPlayRecordCallBack",
                             "OnStartRecordCallBack",
                             "OnRealStartRecordCallBack",
                             "OnStopRecordCallBack",
                             "OnInit",
                             "OnLogin",
                             "OnLogout",
                             "OnPurchase",
                             "OnExitNoUI",
                             "OnExtraAPI",
                             "OnGyroscopeCallBack",
                             "OnAccelerometerCallBack",
                             "OnCleanDiskCallback"})
    s.Send(method, "x");
  // Focus changes come from the engine and not as a named message, so they are triggered
  // separately.
  s.host.engine().SetApplicationFocus(true);
  s.Send("OnRecordVolumeCallback", "12");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(volumes, std::vector<int32_t>{12});
  EXPECT_TRUE(s.host.log().Containing("SendMessage").empty());  // every entry point exists
}

TEST(BSdkManagerTest, EveryOtherEntryPointPassesItsTextOn) {
  SdkHost s;
  std::vector<std::string> got;
  // The label is copied into the callback, since the parameter ends with this call while the
  // callback stays registered.
  auto tag = [&](std::string t) {
    return [&, t](const std::string& r) { got.push_back(t + "=" + r); };
  };
  B_SDKManager& m = *s.manager;
  m.RegisterInit(tag("init"));
  m.RegisterLogout(tag("logout"));
  m.RegisterPurchase(tag("purchase"));
  m.RegisterExitNoUI(tag("exit"));
  m.RegisterExtraCallback(tag("extra"));
  m.RegisterBatteryLevelCallback(tag("level"));
  m.RegisterBatteryStateCallback(tag("state"));
  m.RegisterNetworkCallback(tag("net"));
  m.RegisterScreenRotatedCallback(tag("rot"));
  m.RegisterGyroscopeCallback(tag("gyro"));
  m.RegisterAccelerometerCallback(tag("acc"));
  m.StartPlayRecord(
      "p", [&] { got.push_back("play"); }, [&] { got.push_back("stop-play"); });
  m.StopRecord([&] { got.push_back("stop-rec"); });
  m.RegisterApplicationFocusCallback([&](bool f) { got.push_back(f ? "focus" : "blur"); });
  // An empty text still runs the callback, hence "exit=" in the result. OnStopPlayRecordCallBack
  // is sent twice and expected twice, which shows that it is not used up by its first answer.
  for (auto [method, text] :
       std::vector<std::pair<const char*, const char*>>{{"OnInit", "i"},
                                                        {"OnLogout", "o"},
                                                        {"OnPurchase", "{\"p\":1}"},
                                                        {"OnExitNoUI", ""},
                                                        {"OnExtraAPI", "e"},
                                                        {"OnBatteryLevelChanged", "50"},
                                                        {"OnBatteryStateChanged", "2"},
                                                        {"OnNetworkChanged", "wifi"},
                                                        {"OnScreenRotated", "1"},
                                                        {"OnGyroscopeCallBack", "g"},
                                                        {"OnAccelerometerCallBack", "a"},
                                                        {"OnStartPlayRecordCallBack", ""},
                                                        {"OnStopPlayRecordCallBack", ""},
                                                        {"OnStopPlayRecordCallBack", ""},
                                                        {"OnStopRecordCallBack", ""}})
    s.Send(method, text);
  // Losing focus passes false on to the callback, which notes it as "blur" at the end of the list.
  s.host.engine().SetApplicationFocus(false);
  EXPECT_EQ(
      got, (std::vector<std::string>{"init=i", "logout=o", "purchase={\"p\":1}", "exit=", "extra=e",
                                     "level=50", "state=2", "net=wifi", "rot=1", "gyro=g", "acc=a",
                                     "play", "stop-play", "stop-play", "stop-rec", "blur"}));
  // These three callbacks take no text, and their log line is just the method's name.
  for (const char* line :
       {"OnStartPlayRecordCallBack", "OnStopPlayRecordCallBack", "OnStopRecordCallBack"})
    EXPECT_TRUE(s.host.log().Has(LogLevel::Info, line)) << line;
}

TEST(BSdkManagerTest, RecordVolumeIsReadAsAWholeDecimalNumber) {
  SdkHost s;
  std::vector<int32_t> volumes;
  s.manager->RegisterRecordVolumeCallback([&](int32_t v) { volumes.push_back(v); });
  // Spaces around the number and a sign are accepted, and an absent text counts as 0. An empty
  // second value means the callback must not run at all: for a fraction, trailing letters, an
  // empty text, or 99999999999, which is above the int32_t limit of 2147483647.
  const std::pair<std::optional<std::string>, std::optional<int32_t>> cases[] = {
      {"42", 42},
      {" 7 ", 7},
      {"-3", -3},
      {"+5", 5},
      {std::nullopt, 0},
      {"4.5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    volumes.clear();
    // Called directly so that an absent text and an empty one can both be passed as they are.
    s.manager->OnRecordVolumeCallback(text);
    EXPECT_EQ(volumes, expected ? std::vector<int32_t>{*expected} : std::vector<int32_t>{})
        << (text ? *text : "absent");
  }
  // From the native side: a message without text is the absent volume; others as read.
  volumes.clear();
  s.Send("OnRecordVolumeCallback");
  s.Send("OnRecordVolumeCallback", "12");
  s.Send("OnRecordVolumeCallback", "x");
  // Three messages give two values: the absent text gives 0, "12" gives 12, and "x" is dropped
  // without a call.
  EXPECT_EQ(volumes, (std::vector<int32_t>{0, 12}));
}

TEST(BSdkManagerTest, QuitMessageEndsTheAppWithOrWithoutACallback) {
  for (bool withCallback : {false, true}) {
    // A new host for each round, so a quit request left from the first cannot satisfy the second.
    SdkHost s;
    std::string got = "none";
    if (withCallback)
      s.manager->RegistermSDKQuitGameCallback([&](const std::string& r) { got = r; });
    // The callback is optional: without one the text is dropped and "none" stays, but the quit
    // request is made all the same.
    s.Send("onSDKQuitGame", "bye");
    EXPECT_TRUE(s.host.engine().QuitRequested());
    EXPECT_EQ(got, withCallback ? "bye" : "none");
  }
}

TEST(BSdkManagerTest, RealDeviceIdFallsBackInOrder) {
  struct Case {
    const char* imei;
    const char* id;
    const char* idfa;
    const char* expected;  // nullptr: the generated identifier
  };
  // Each row empties one more source from the front, so the expected value moves from IMEI to
  // device id to IDFA. With all three empty, the result must equal what is stored under
  // "DeviceId"; the default "?" makes a missing entry fail.
  const Case cases[] = {
      {"I", "D", "F", "I"}, {"", "D", "F", "D"}, {"", "", "F", "F"}, {"", "", "", nullptr}};
  for (const Case& c : cases) {
    SdkHost s;
    s.sdk->imei = c.imei;
    s.sdk->deviceId = c.id;
    s.sdk->idfa = c.idfa;
    std::string got = s.manager->GetRealyDeviceId();
    if (c.expected)
      EXPECT_EQ(got, c.expected);
    else
      EXPECT_EQ(got, s.host.settings().GetString("DeviceId", "?"));
  }
  // Checks the cost of the first row: once the IMEI answers, the other two getters are not called.
  SdkHost first;
  first.sdk->imei = "I";
  first.manager->GetRealyDeviceId();
  EXPECT_EQ(first.sdk->calls, std::vector<std::string>{"GetDeviceIMEI"});  // asks no further
}

TEST(BSdkManagerTest, GeneratedIdentifierIsStoredSavedAndSurvivesARestart) {
  platform::testing::TempDir dir;
  // Both hosts open this one file, which stands for the settings kept between two runs of the app.
  const std::string file = (dir.path() / "settings.sqlite").string();
  std::string first;
  {
    // The block ends the first host before the second opens the file, so the identifier found
    // later can only come from disk.
    SdkHost s(false, std::make_unique<platform::SqliteSettings>(file));
    first = s.manager->GetRealyDeviceId();  // no implementation: the generated one
    EXPECT_TRUE(std::regex_match(
        first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << first;
    // The same value comes back, so GetGuid reads the stored identifier and generates one only
    // when there is none.
    EXPECT_EQ(s.manager->GetGuid(), first);
  }  // no explicit save here: GetGuid saved at once
  SdkHost again(false, std::make_unique<platform::SqliteSettings>(file));
  EXPECT_EQ(again.manager->GetGuid(), first);
}

TEST(BSdkManagerTest, FolderCreationFailureReachesTheCallerAndNothingIsForwarded) {
  SdkHost s;
  // A regular file sits where a folder would be needed, so creating "file/sub" has to fail.
  const std::filesystem::path blocker = s.host.storage() / "file";
  // The temporary stream closes at the end of this statement, so the file exists before the
  // requests run.
  std::ofstream(blocker) << "x";
  const std::string path = (blocker / "sub" / "p.png").string();
  std::string answer = "none";
  EXPECT_THROW(s.manager->OpenCamera(path, 1, 1), std::runtime_error);
  EXPECT_THROW(s.manager->CaptureScreen(path, 1, 1, [&](const std::string& r) { answer = r; }),
               std::runtime_error);
  EXPECT_THROW(s.manager->StartRecord(path, nullptr, nullptr, false), std::runtime_error);
  // The folder is created before the request is forwarded, so a failure leaves the implementation
  // untouched.
  EXPECT_TRUE(s.sdk->calls.empty());
  // This answer would reach the callback if the request had stored it before creating the folder.
  s.Send("OnCaptureScreenResult", "late");
  EXPECT_EQ(answer, "none");  // the failed request stored no callback

  s.manager->OpenCamera("bare.png", 1, 1);  // no folder part: nothing to create
  EXPECT_EQ(s.sdk->calls, std::vector<std::string>{"OpenCamera(bare.png,1,1)"});
}

TEST(BSdkManagerTest, DestructionClearsAndDropsAndTheNextAccessMakesANewOne) {
  // Each implementation tells when it goes; the callback holds a token while it lives.
  struct WatchedSdk : test::RecordingSdk {
    // A pointer to a flag outside the object, because the flag is read after the object has been
    // destroyed.
    bool* dropped;
    explicit WatchedSdk(bool* flag) : dropped(flag) {}
    ~WatchedSdk() override { *dropped = true; }
  };
  // Declared before the host, so the flags still exist when the host goes at the end of the test
  // and the last implementation writes to its flag.
  bool dropped[2] = {false, false};
  int made = 0;
  SdkHost s;
  B_SDKManager::SetImplementationFactory([&]() -> std::unique_ptr<ISdkApi> {
    // The first implementation gets flag 0 and the second flag 1. std::min keeps the index at 1
    // for any further one, so it stays within the array.
    return std::make_unique<WatchedSdk>(&dropped[std::min(made++, 1)]);
  });
  // SdkHost has already made a manager, which the new factory did not supply. It is destroyed
  // first, and Step carries the destruction out, so that the next access uses the watching
  // factory.
  s.host.engine().GetScene().Destroy(s.manager->gameObject());
  s.host.Step();
  B_SDKManager* first = &B_SDKManager::Instance();  // made by the watching factory
  ASSERT_EQ(made, 1);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  int oldAnswers = 0;
  // The callback holds a copy of the token. After the reset below it is the only owner, so held
  // expires exactly when the callback is destroyed.
  first->RegisterLogin([token, &oldAnswers](const std::string&) { ++oldAnswers; });
  token.reset();

  s.host.engine().GetScene().Destroy(first->gameObject());
  s.host.Step();
  EXPECT_TRUE(dropped[0]) << "the implementation is dropped with its manager";
  EXPECT_TRUE(held.expired()) << "the callbacks are cleared with their manager";
  // This access finds no manager and makes one, which calls the factory a second time.
  B_SDKManager& second = B_SDKManager::Instance();
  EXPECT_EQ(made, 2);
  EXPECT_NE(second.sdkApi(), nullptr);
  EXPECT_FALSE(dropped[1]);
  // Messages are addressed by object name, so the name must now lead to the new object and no
  // longer to the destroyed one.
  EXPECT_EQ(s.host.engine().GetScene().Find("B_SDKManager"), &second.gameObject());
  s.Send("OnLogin", "{}");
  EXPECT_EQ(oldAnswers, 0) << "an answer reaches the new manager, not the old callbacks";
}

TEST(BSdkManagerTest, OwnOperations) {
  SdkHost s;
  s.manager->ShakePhone();
  EXPECT_EQ(s.host.device().vibrations(), 1);
  s.manager->QuickFixClient();
  // An empty task starts nothing, and the coroutine handed back tests as false.
  EXPECT_FALSE(s.manager->NewStartCoroutine({}));
  int frames = 0;
  // The counter is a parameter and not a capture: a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object and end with it.
  auto counter = [](int& n) -> platform::Task<void> {
    for (int i = 0; i < 3; ++i) {
      co_await platform::NextFrame{};
      ++n;
    }
  };
  platform::Coroutine c = s.manager->NewStartCoroutine(counter(frames));
  EXPECT_TRUE(s.manager->IsRunning(c));
  // Two steps more than the coroutine needs: it counts once per frame up to 3 and ends, and the
  // remaining steps must not change the count.
  s.host.Step(5);
  EXPECT_EQ(frames, 3);
  EXPECT_FALSE(s.manager->IsRunning(c));
}

}  // namespace
}  // namespace hotlaunch::sdk
