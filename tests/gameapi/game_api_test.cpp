/*
 * Runs short Lua snippets against the bound game API and checks what comes back. Each test builds
 * its own ApiHost, which prepares the version data and binds the API to the host's code runtime;
 * snippets go in through Text or Evaluate, and results show as text, as calls the fake SDK
 * recorded or as log lines. Events travel the other way: Send delivers one by name, and it ends in
 * the Lua function registered for it. Lua globals carry values between the snippets of a test,
 * while static C++ fields such as B_PhpApi::resUrl outlive the host.
 */
#include "hotlaunch/gameapi/game_api.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/server/b_php_api.h"
#include "sdk/sdk_fixture.h"

namespace hotlaunch::gameapi {
namespace {

using platform::CodeValue;
using platform::LogLevel;

struct ApiHost : sdk::test::SdkHost {
  ApiHost() {
    // The resource has to be there before InitGameVersion; a table row below expects its two
    // fields back as 2.1.0/demo.
    host.resources().Set("GameVersion", R"({"VersionCode":"2.1.0","AgentName":"demo"})");
    buildinfo::B_UpdateData::Instance().InitGameVersion();
    BindGameApi(runtime());
  }
  platform::CodeRuntime& runtime() { return host.engine().GetCodeRuntime(); }
  // Turns a result into text so that one table can compare strings, booleans and numbers. Anything
  // else gives "?", and nil looks the same as the string 'nil', so some tests ask for type()
  // instead.
  std::string Text(const char* lua) {
    CodeValue v = runtime().Evaluate(lua);
    if (const std::string* s = v.String()) return *s;
    if (const bool* b = std::get_if<bool>(&v.value)) return *b ? "true" : "false";
    if (const int64_t* n = std::get_if<int64_t>(&v.value)) return std::to_string(*n);
    if (const double* d = std::get_if<double>(&v.value)) return std::to_string(*d);
    return v.IsNil() ? "nil" : "?";
  }
};

TEST(GameApiTest, StaticOperationsAndPropertiesAnswerAsTheirClasses) {
  ApiHost a;
  server::B_PhpApi::resUrl = "http://cdn.example/";
  struct Case {
    const char* lua;
    const char* expected;
  };
  for (Case c : {
           // The rows share one host and run in order. Format gives "True" with a capital, as a
           // string; a Lua boolean would be written "true" by Text. The list of pairs keeps b
           // before a in GenParam, which a Lua table with named keys would not guarantee.
           Case{"return LoadDll.GetPlatformString()", "android"},
           {"return LoadDll.GetOsCode()", "2"},
           {"return LoadDll.GetLuaMD5()", "nil"},
           {"return LoadDll.GetDllBaseMd5('x')", "nil"},
           {"LoadDll.StorageSetInt('k', 7) return LoadDll.StorageGetInt('k', 0)", "7"},
           {"return LoadDll.StorageGetString('none', 'dflt')", "dflt"},
           {"return #LoadDll.AOTMetaAssemblyNames", "0"},
           {"return B_UpdateData.GetVersionCode() .. '/' .. B_UpdateData.GetAgent()", "2.1.0/demo"},
           {"return B_UpdateData.IsFormalSdk()", "false"},
           {"return AESManager.Encrypt('abc')", "MktwxpVyZogE7hbUGCh0HQ=="},
           {"return AESManager.Decrypt(AESManager.Encrypt('héllo'))", "héllo"},
           {"return LoadDllRefType.Format('v{0}!', 3)", "v3!"},
           {"return LoadDllRefType.Format('{0}', true)", "True"},
           {"return LoadDllRefType.Format('[{0}]', 'x')", "[x]"},
           {"return SimpleMatch.isKuangPing", "false"},
           {"return B_PhpApi.resUrl", "http://cdn.example/"},
           {"return B_PhpApi.inAuditing", "false"},
           {"return B_PhpApi.ToMD5('abc')", "900150983cd24fb0d6963f7d28e17f72"},
           {"return B_PhpManager.config", "nil"},
           {"return B_PhpApi.GenParam(0, {{'b', 'x y'}, {'a', 2}})", "getVersion?b=x y&a=2"},
           {"return B_PhpApi.GenSign(nil)", ""},
           {"return B_PhpApi.GenReportSign(nil)", ""},
           {"return type(B_PhpManager.GetAgentResNameList())", "table"},
           {"return B_SDKManager.GetClipboardStr()", "clip"},
           {"return B_SDKManager.GetFreeDiskSpace('/x')", "11"},
           {"return B_SDKManager.GetObbPath('main')", "obb"},
       })
    EXPECT_EQ(a.Text(c.lua), c.expected) << c.lua;
  server::B_PhpApi::resUrl = "http://other.example/";
  EXPECT_EQ(a.Text("return B_PhpApi.resUrl"), "http://other.example/") << "read live";
}

TEST(GameApiTest, EverySdkOperationIsBoundAndForwards) {
  ApiHost a;
  const char* names[] = {"Login",         "Logout",         "Purchase",     "QuitGame",
                         "OpenCamera",    "OpenAlbum",      "StartRecord",  "StopRecord",
                         "RegisterLogin", "ClearCallbacks", "OnLogin",      "GetRealyDeviceId",
                         "GetGuid",       "ShakePhone",     "SendActNotice"};
  for (const char* name : names)
    EXPECT_EQ(a.Text((std::string("return type(B_SDKManager.") + name + ")").c_str()), "function")
        << name;
  // The path lands inside a single-quoted Lua literal, so it must hold no quote or backslash. 32.0
  // is a Lua float, yet arrives as 32: whole-valued floats pass as integers.
  a.runtime().Evaluate("B_SDKManager.OpenCamera('" + a.host.storage().string() +
                       "/shots/a.png', 64, 32.0)");
  EXPECT_EQ(a.sdk->calls.back(), "OpenCamera(" + a.host.storage().string() + "/shots/a.png,64,32)");
}

TEST(GameApiTest, WrongArgumentsAreErrorsInTheCallingCode) {
  ApiHost a;
  struct Case {
    const char* lua;
    const char* message;
  };
  // 2^40 is a whole number, 1099511627776, but too big for a 32-bit int, hence the range message.
  // The last two rows pass arguments of the right type and fail deeper down: those errors must
  // reach Lua too.
  for (Case c :
       {Case{"B_SDKManager.Purchase(5)", "B_SDKManager.Purchase: argument 1 must be a text"},
        {"B_SDKManager.OpenSensor(1.5)",
         "B_SDKManager.OpenSensor: argument 1 must be a whole number"},
        {"B_SDKManager.OpenSensor(2^40)", "argument 1 must be a whole number in range"},
        {"B_SDKManager.QuitGame('yes')", "argument 1 must be a boolean"},
        {"B_SDKManager.RegisterLogin(3)", "argument 1 must be a function"},
        {"LoadDll.GetAssetData('aot.unity3d')", "no bundle \"aot.unity3d\""},
        {"AESManager.Decrypt('not base64!!')", "not Base64"}}) {
    // If the call went through, e would be nil and Text would give "nil", which contains no
    // expected message, so a missing error fails the row too.
    std::string lua = std::string("local ok, e = pcall(function() ") + c.lua + " end) return e";
    std::string error = a.Text(lua.c_str());
    EXPECT_NE(error.find(c.message), std::string::npos) << c.lua << " → " << error;
  }
}

TEST(GameApiTest, CallbacksAreGameFunctionsAndTheirErrorsAreLoggedOnly) {
  ApiHost a;
  a.runtime().Evaluate(R"(
    B_SDKManager.RegisterLogin(function(json) login = json end)
    B_SDKManager.RegisterLogout(function() error('logout handler broke') end)
    B_SDKManager.RegisterApplicationFocusCallback(function(focus) focused = focus end))");
  a.Send("OnLogin", R"({"uid":"1"})");
  EXPECT_EQ(a.Text("return login"), R"({"uid":"1"})");
  a.Send("OnLogout", "bye");
  a.host.engine().SetApplicationFocus(false);
  // Until the callback runs, focused is nil and would read "nil"; "false" therefore proves both
  // the call and that a boolean arrived.
  EXPECT_EQ(a.Text("return focused"), "false");
  // Three callbacks ran and only the logout one raised, so one line is expected; the error did not
  // leave Send.
  auto errors = a.host.log().Containing("game code callback failed:");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, LogLevel::Error);
  EXPECT_NE(errors[0].text.find("logout handler broke"), std::string::npos);
  a.Send("OnLogin", "again");  // the engine went on
  EXPECT_EQ(a.Text("return login"), "again");
}

TEST(GameApiTest, OpenAlbumTakesAnAbsentPath) {
  ApiHost a;
  a.runtime().Evaluate("B_SDKManager.OpenAlbum(nil, 64, 32, function(r) picked = r end)");
  // The absent path reaches the SDK as an empty text, hence nothing before the first comma.
  EXPECT_EQ(a.sdk->calls, std::vector<std::string>{"OpenAlbum(,64,32)"});
  a.Send("OnOpenAlbumResult", "photo.png");
  EXPECT_EQ(a.Text("return picked"), "photo.png");
  // With a path given, its parent folder has to exist after the call, although nothing has written
  // p.png. The callback may be nil.
  const std::string folder = a.host.storage().string() + "/album";
  a.runtime().Evaluate("B_SDKManager.OpenAlbum('" + folder + "/p.png', 1, 1, nil)");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Where the device or the channel SDK answers with nothing, game code gets nil, not the
// empty text: the two are different answers.
TEST(GameApiTest, AnAbsentTextOfTheSdkIsNil) {
  ApiHost a;
  a.sdk->channel = std::nullopt;
  a.sdk->imei = std::nullopt;
  EXPECT_EQ(a.Text("return B_SDKManager.GetChannel()"), "nil");
  EXPECT_EQ(a.Text("return B_SDKManager.GetDeviceIMEI()"), "nil");
  EXPECT_EQ(a.Text("return B_SDKManager.sdkApi.GetChannel()"), "nil");
  a.sdk->channel = "";
  EXPECT_EQ(a.Text("return type(B_SDKManager.GetChannel())"), "string");
}

TEST(GameApiTest, SdkApiHandsOutTheImplementationOrNil) {
  {
    ApiHost a;
    EXPECT_EQ(a.Text("return type(B_SDKManager.sdkApi)"), "table");
    EXPECT_EQ(a.Text("return B_SDKManager.sdkApi.GetDeviceIMEI()"), "imei-1");
    a.runtime().Evaluate("local api = B_SDKManager.sdkApi api.OpenSensor(3) api.Login()");
    EXPECT_EQ(a.sdk->calls, (std::vector<std::string>{"GetDeviceIMEI", "OpenSensor(3)", "Login"}));
    const std::string error =
        a.Text("local ok, e = pcall(B_SDKManager.sdkApi.Purchase, 5) return e");
    EXPECT_NE(error.find("B_SDKManager.sdkApi.Purchase: argument 1 must be a text"),
              std::string::npos)
        << error;
    // Kept past the implementation's end, an operation is an error, not a crash.
    a.runtime().Evaluate("kept = B_SDKManager.sdkApi");
    // The frame after Destroy lets the removal take effect. The new factory yields no
    // implementation, so asking for sdkApi again cannot bring one up.
    a.host.engine().GetScene().Destroy(a.manager->gameObject());
    a.host.Step();
    sdk::B_SDKManager::SetImplementationFactory([] { return nullptr; });
    EXPECT_EQ(a.Text("return B_SDKManager.sdkApi"), "nil");
    EXPECT_NE(a.Text("local ok, e = pcall(kept.Login) return e").find("no SDK implementation"),
              std::string::npos);
  }
}

TEST(GameApiTest, NewStartCoroutineRunsAGameFunctionAcrossFrames) {
  ApiHost a;
  // yield() waits for the next frame, yield(0.5) for half a second. The failing coroutine pauses
  // first, so its error is raised in a later frame and not within this Evaluate.
  a.runtime().Evaluate(R"(
    steps = {}
    handle = B_SDKManager.NewStartCoroutine(function()
      steps[#steps + 1] = 'begun'
      coroutine.yield()
      steps[#steps + 1] = 'next frame'
      coroutine.yield(0.5)
      steps[#steps + 1] = 'half a second later'
    end)
    none = B_SDKManager.NewStartCoroutine(nil)
    failing = B_SDKManager.NewStartCoroutine(function() coroutine.yield() error('in coroutine') end))");
  auto steps = [&] { return a.Text("return table.concat(steps, ', ')"); };
  EXPECT_EQ(steps(), "begun") << "runs at once to its first pause";
  EXPECT_EQ(a.Text("return math.type(handle)"), "integer");
  EXPECT_EQ(a.Text("return none"), "nil");
  a.host.Step();
  EXPECT_EQ(steps(), "begun, next frame");
  // At 60 frames a second 20 frames make 0.33 s, short of the 0.5 s pause; the next 20 bring it to
  // 0.67 s.
  a.host.Step(20);  // a third of a second
  EXPECT_EQ(steps(), "begun, next frame");
  a.host.Step(20);
  EXPECT_EQ(steps(), "begun, next frame, half a second later");
  // The count covers the failing coroutine too: one that ends with an error has to be removed like
  // one that ran to its end.
  EXPECT_EQ(a.manager->RunningCoroutineCount(), 0u);
  const auto errors = a.host.log().Containing("game code coroutine failed: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].text.find("in coroutine"), std::string::npos) << errors[0].text;
  EXPECT_NE(errors[0].text.find("stack traceback:"), std::string::npos) << errors[0].text;
  const std::string error =
      a.Text("local ok, e = pcall(B_SDKManager.NewStartCoroutine, 3) return e");
  EXPECT_NE(error.find("argument 1 must be a function"), std::string::npos) << error;
}

// A coroutine runs at once to its first pause, so a game function that starts itself nests
// one native call in the next: the nesting meets Lua's C-stack limit instead of overflowing
// the process's stack, also when it passes through a callback on the way.
TEST(GameApiTest, CoroutinesThatStartThemselvesEndInAnErrorNotACrash) {
  ApiHost a;
  // The lower bound shows that the starts really nested, the upper one that a limit stopped them.
  // The error goes to the log, so the chunk can still return its answer.
  EXPECT_EQ(a.Text(R"(
    depth = 0
    local function f() depth = depth + 1 B_SDKManager.NewStartCoroutine(f) end
    f() return depth > 10 and depth < 1000)"),
            "true");
  EXPECT_FALSE(a.host.log().Containing("C stack overflow").empty());
  // Each round now passes through OnLogin and NewStartCoroutine before the handler runs again.
  // depth is a global left from the first snippet, hence the reset.
  EXPECT_EQ(a.Text(R"(
    depth = 0
    B_SDKManager.RegisterLogin(function()
      depth = depth + 1
      B_SDKManager.NewStartCoroutine(function() B_SDKManager.OnLogin('again') end)
    end)
    B_SDKManager.OnLogin('first') return depth > 10 and depth < 1000)"),
            "true");
  EXPECT_EQ(a.Text("return 'still running'"), "still running");
}

}  // namespace
}  // namespace hotlaunch::gameapi
