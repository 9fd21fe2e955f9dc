// B_SdkAndroid and B_SdkVorlen over the Java bridge, on a JVM with the desktop stand-ins
// of the Android classes and the app's activity: what they ask of Android, in which order,
// and what they make of the answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "hotlaunch/ports/desktop/desktop_android.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/sdk/android/b_sdk_android.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/channel/b_sdk_vorlen.h"
#include "support/test_java.h"

namespace hotlaunch::sdk {
namespace {

using platform::DeviceAnswer;
using platform::DeviceProfile;
using Kind = DeviceAnswer::Kind;

// An empty string passed here still counts as an answer. The IMEI cases depend on that difference:
// Text("") moves the chain on, while Absent() ends it.
DeviceAnswer Text(std::string text) {
  return {Kind::Text, std::move(text)};
}
// Rests on the default kind of DeviceAnswer meaning no answer; for an IMEI slot the getter then
// returns nullopt, not "".
DeviceAnswer Absent() {
  return {};
}
// Where errors pass through, as in GetChannel, the message arrives in the JavaException; the
// identifier getters turn the same error into "".
DeviceAnswer Error(std::string message) {
  return {Kind::Error, std::move(message)};
}

// The member order matters: java comes from the host's engine and phone from java. The optional
// android is declared last, so it is destroyed first, while the host it was built on still exists.
// A test calls Start before the code it checks, because only then is a device profile in place.
struct AndroidTest : testsupport::JniCheckedTest {
  platform::testing::TestHost host{nullptr, testsupport::StartTestJava()};
  platform::JavaBridge& java = host.engine().GetJava();
  platform::JavaClass phone = java.FindClass(platform::DesktopAndroid::kPhoneClass);
  std::optional<platform::DesktopAndroid> android;

  // The relaunch test needs this: killProcess is traced there with this process's own id, and the
  // test goes on to read the trace.
  AndroidTest() { phone.CallStatic("setRecordOnly", true); }
  // The factory is static and would outlast the fixture, so the next test would otherwise begin
  // with the rule of this one.
  ~AndroidTest() override { B_SDKManager::SetImplementationFactory(nullptr); }

  // May be called again within a test: emplace destroys the previous DesktopAndroid before it
  // builds one for the new profile. The trace is cleared last, so lines written during set-up
  // never show up in an expected list.
  void Start(const DeviceProfile& profile = {}) {
    android.emplace(host.engine(), profile, std::vector<platform::SdkInitAnswer>{});
    phone.CallStatic("clearTrace");
  }
  // The manager, on the implementation the build record's rule picks.
  B_SDKManager& Manager(bool formal) {
    // The factory has to be in place before Instance() makes a manager. It captures formal by
    // value because the stored function is called after this parameter may be gone.
    B_SDKManager::SetImplementationFactory([formal]() -> std::unique_ptr<ISdkApi> {
      if (formal) return std::make_unique<B_SdkVorlen>();
      return std::make_unique<B_SdkAndroid>();
    });
    return B_SDKManager::Instance();
  }
  // Takes the lines rather than copying them, so a second call returns only what was traced since.
  // A null or empty text gives an empty list, because getline then yields no line.
  std::vector<std::string> Trace() {
    std::vector<std::string> lines;
    std::istringstream text(phone.CallStatic<platform::JavaText>("takeTrace").value_or(""));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // Frames as the desktop host runs them: the SDK's due answers go out before each.
  void Frames(int count) {
    // The number passed is that of the frame about to run, hence the + 1: with frameCount at 4,
    // the answers for frame 5 go out and then Step runs it.
    for (int i = 0; i < count; ++i) {
      android->BeforeFrame(host.engine().GetTime().frameCount + 1);
      host.Step();
    }
  }
};

using Lines = std::vector<std::string>;

TEST_F(AndroidTest, ImeiChainMovesOnOnlyFromTheEmptyText) {
  struct Case {
    const char* what;
    DeviceAnswer slot0, slot1, meid;
    std::optional<std::string> expected;  // absent: the Java side answered null
    Lines asked;
  };
  // The three lists are prefixes of one chain, so a case's list shows the exact step where it
  // stopped.
  const Lines one = {"main: getSystemService phone", "main: getImei 0"};
  const Lines two = {"main: getSystemService phone", "main: getImei 0", "main: getImei 1"};
  const Lines all = {"main: getSystemService phone", "main: getImei 0", "main: getImei 1",
                     "main: getMeid"};
  // An error and an absent value both stop the chain but differ in the result: "" for the error,
  // nullopt for the absent value. With slot 0 failing, "86-2" in slot 1 is never asked for, and
  // the trace ends at getImei 0.
  const Case cases[] = {
      {"slot 0 answers", Text("86-1"), Text("86-2"), Text("A1"), "86-1", one},
      {"slot 0 fails", Error("no READ_PHONE_STATE"), Text("86-2"), Text("A1"), "", one},
      {"slot 0 empty, slot 1 answers", Text(""), Text("35-209900-176148-1"), Text("A1"),
       "35-209900-176148-1", two},
      {"both slots empty: the MEID", Text(""), Text(""), Text("A10000009296F2"), "A10000009296F2",
       all},
      {"absent slot 0 ends the chain", Absent(), Text("86-2"), Text("A1"), std::nullopt, one},
      {"absent slot 1 ends the chain", Text(""), Absent(), Text("A1"), std::nullopt, two},
      {"the MEID fails", Text(""), Text(""), Error("denied"), "", all},
  };
  Start();
  // One object serves all the cases, so an identifier remembered from an earlier case would fail
  // the next one.
  B_SdkAndroid sdk;
  for (const Case& c : cases) {
    DeviceProfile profile;
    profile.imei = {c.slot0, c.slot1};
    profile.meid = c.meid;
    platform::ApplyDeviceProfile(java, profile);
    // Cleared after the profile is applied, so the comparison sees only the calls GetDeviceIMEI
    // makes.
    phone.CallStatic("clearTrace");
    EXPECT_EQ(sdk.GetDeviceIMEI(), c.expected) << c.what;
    EXPECT_EQ(Trace(), c.asked) << c.what;
  }
  // The last case's profile is still applied: both slots are empty and the MEID fails, hence "".
  EXPECT_EQ(B_SdkVorlen().GetDeviceIMEI(), "");  // the channel build shares the chain
}

TEST_F(AndroidTest, DeviceIdIsTheSecureAndroidIdLoggedOnBothPathsInThePlainBuildOnly) {
  DeviceProfile profile;
  profile.androidId = Text("9774d56d682e549c");
  Start(profile);
  B_SdkAndroid plain;
  B_SdkVorlen channel;
  EXPECT_EQ(plain.GetDeviceId(), "9774d56d682e549c");
  EXPECT_EQ(Trace(), Lines{"main: getString android_id"});
  EXPECT_EQ(host.log().Count("sdk GetDeviceId"), 1u);
  EXPECT_EQ(channel.GetDeviceId(), "9774d56d682e549c");
  EXPECT_EQ(host.log().Count("sdk GetDeviceId"), 1u);

  // The profile is swapped without a new Start and the log is not cleared, so the counts below
  // continue from 1: the plain build raises it to 2, and the channel build leaves it there.
  profile.androidId = Error("resolver gone");
  platform::ApplyDeviceProfile(java, profile);
  EXPECT_EQ(plain.GetDeviceId(), "");
  EXPECT_EQ(host.log().Count("sdk GetDeviceId"), 2u);  // also when the id cannot be read
  EXPECT_EQ(channel.GetDeviceId(), "");
  EXPECT_EQ(host.log().Count("sdk GetDeviceId"), 2u);
}

TEST_F(AndroidTest, RealDeviceIdFallsBackFromImeiToAndroidIdToGeneratedId) {
  DeviceProfile profile;
  profile.imei = {Text("86-1"), Absent()};
  profile.androidId = Text("9774d56d682e549c");
  Start(profile);
  B_SDKManager& manager = Manager(false);
  EXPECT_EQ(manager.GetRealyDeviceId(), "86-1");
  // The error becomes "" in GetDeviceIMEI without a look at slot 1, so the manager goes on to the
  // Android id although "86-2" is there.
  profile.imei = {Error("denied"), Text("86-2")};
  platform::ApplyDeviceProfile(java, profile);
  EXPECT_EQ(manager.GetRealyDeviceId(), "9774d56d682e549c");
  // The IMEI still fails from the profile above, so now neither identifier is available and the
  // manager generates one.
  profile.androidId = Absent();
  platform::ApplyDeviceProfile(java, profile);
  const std::string generated = manager.GetRealyDeviceId();
  // 32 hexadecimal digits and 4 hyphens make 36 characters.
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_EQ(host.settings().GetString(B_SDKManager::DeviceIdKey, ""), generated);
}

TEST_F(AndroidTest, BatteryLevelOfTheProfileTimesAHundred) {
  DeviceProfile profile;
  profile.batteryLevel = 0.5f;
  Start(profile);
  EXPECT_EQ(B_SdkAndroid().GetBatteryLevel(), 50.0f);
  // The level is scaled without clamping, so -1 comes out as -100. Both products are exact in
  // float, which allows EXPECT_EQ here.
  profile.batteryLevel = -1;
  Start(profile);
  EXPECT_EQ(B_SdkVorlen().GetBatteryLevel(), -100.0f);
}

TEST_F(AndroidTest, RelaunchRunsOnAJavaThreadAndEndsInKillProcessOfThisProcess) {
  DeviceProfile profile;
  profile.packageName = "com.example.game";
  Start(profile);
  B_SDKManager& manager = Manager(false);
  // Compared as a difference, so saves made during set-up do not matter.
  const int savesBefore = dynamic_cast<platform::testing::MemorySettings&>(host.settings()).saves();
  manager.RelaunchGame();
  // The main thread has finished the activity when RelaunchGame returns.
  auto& settings = dynamic_cast<platform::testing::MemorySettings&>(host.settings());
  EXPECT_EQ(settings.saves(), savesBefore + 1) << "finishing the activity saves the settings";

  Lines trace;
  // The relaunch thread may still be running when RelaunchGame returns, so the trace is polled.
  // Each Trace() call empties it, which is why the lines are gathered in one list. If the deadline
  // passes, the loop ends and the expectations below fail instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (std::string& line : Trace()) trace.push_back(std::move(line));
    const auto has = [&](const char* call) {
      return std::any_of(trace.begin(), trace.end(), [&](const std::string& line) {
        return line.find(call) != std::string::npos;
      });
    };
    // The two calls come from different threads, so either may be traced first; stopping at one
    // could miss the other.
    if (has("killProcess") && has("finish")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Lines onMain, onThread;
  std::string threadName;
  for (const std::string& line : trace) {
    // A line has the form "thread: call". For "main: finish" the colon is at index 4, so the name
    // is "main"; the call starts two characters after the name, past the colon and the space.
    const std::string name = line.substr(0, line.find(':'));
    if (name == "main") {
      onMain.push_back(line);
    } else {
      if (threadName.empty()) threadName = name;
      EXPECT_EQ(name, threadName) << "one relaunch thread";
      onThread.push_back(line.substr(name.size() + 2));
    }
  }
  EXPECT_EQ(onMain, Lines{"main: finish"});
  EXPECT_FALSE(threadName.empty()) << "the relaunch step ran on a thread of its own";
  // The order within the thread is part of the check: the activity is started before the process
  // is killed, since nothing could follow the kill.
  EXPECT_EQ(onThread, (Lines{"getLaunchIntentForPackage com.example.game", "addFlags 0x4000000",
                             "startActivity package=com.example.game flags=0x4000000",
                             "killProcess " + std::to_string(getpid())}));

  manager.OnDestroy();  // the channel build's relaunch does nothing
  // Starting anew also clears the trace, so lines from the first relaunch cannot be mistaken for
  // calls of the channel build.
  Start(profile);
  Manager(true);
  B_SdkVorlen().RelaunchGame();
  // Gives a relaunch thread, if one were started, time to leave a trace before the list is checked
  // for being empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Trace(), Lines{});
}

TEST_F(AndroidTest, ExtraApiLogsLiterallyAndCallsTheActivityByFlag) {
  Start();
  B_SDKManager& manager = Manager(true);
  struct Case {
    int32_t flag;
    Lines calls;
  };
  // The "{0}" would be altered if the text were ever used as a format string; both the log line
  // and the activity's argument must contain it unchanged.
  const std::string info = R"({"a":"{0}","b":1})";
  // Flags 0 and 7 call nothing on the activity, and flag 3 calls it without the text, yet all five
  // are logged.
  const Case cases[] = {{0, {}},
                        {1, {"main: activity DySdkLog(" + info + ")"}},
                        {2, {"main: activity LoginResponse(" + info + ")"}},
                        {3, {"main: activity showPrivacy()"}},
                        {7, {}}};
  for (const Case& c : cases) {
    host.log().Clear();
    manager.ExtraAPI(c.flag, info);
    EXPECT_EQ(host.log().Count("sdk ExtraAPI:" + std::to_string(c.flag) + "," + info), 1u)
        << c.flag;
    EXPECT_EQ(Trace(), c.calls) << c.flag;
  }
}

TEST_F(AndroidTest, ChannelRequestsReachTheActivityAndItsAnswersTheCallbacks) {
  DeviceProfile profile;
  profile.packageId = Text("ch-test");
  // The number is the delay in frames counted from the call. Login is called after one frame has
  // run, so its answer is missing after two more and present after the third.
  profile.answers["Login"] = {R"({"uid":"7"})", 3};
  profile.answers["Pay"] = {"paid", 1};
  profile.answers["startPhoto"] = {"/pics/1.png", 2};
  profile.answers["QuitGame"] = {"bye", 0};
  Start(profile);
  B_SDKManager& manager = Manager(true);
  std::vector<std::string> got;
  manager.RegisterLogin([&](const std::string& t) { got.push_back("login " + t); });
  manager.RegisterPurchase([&](const std::string& t) { got.push_back("purchase " + t); });
  manager.RegisterExitNoUI([&](const std::string& t) { got.push_back("exit " + t); });
  manager.RegisterLogout([&](const std::string& t) { got.push_back("logout " + t); });

  EXPECT_EQ(manager.GetChannel(), "ch-test");
  Frames(1);
  manager.Login();
  Frames(2);
  EXPECT_TRUE(got.empty()) << "the Login answer comes three frames after the call";
  Frames(1);
  EXPECT_EQ(got, Lines{R"(login {"uid":"7"})"});

  // Braces and non-ASCII characters check that the product text reaches Pay unchanged.
  const std::string product = R"({"id":"gem.100","name":"宝石 {x}"})";
  manager.Purchase(product);
  manager.Logout();  // no answer in the profile: called, never answered
  // Both values of the flag lead to the same QuitGame() call, so the exit callback runs twice.
  manager.QuitGame(true);
  manager.QuitGame(false);
  Frames(3);
  EXPECT_EQ(got, (Lines{R"(login {"uid":"7"})", "purchase paid", "exit bye", "exit bye"}));
  EXPECT_EQ(Trace(), (Lines{"main: activity GetPackageId()", "main: activity Login()",
                            "main: activity Pay(" + product + ")", "main: activity Logout()",
                            "main: activity QuitGame()", "main: activity QuitGame()"}));
}

TEST_F(AndroidTest, OpenAlbumLogsAroundStartPhotoAndPassesNothing) {
  DeviceProfile profile;
  profile.answers["startPhoto"] = {"/pics/1.png", 1};
  Start(profile);
  B_SDKManager& manager = Manager(true);
  std::vector<std::string> pictures;
  // Neither album nor new exists yet; OpenAlbum has to create the folder itself.
  const auto path = host.storage() / "album/new/pic.png";
  manager.OpenAlbum(path.string(), 256, 128, [&](const std::string& p) { pictures.push_back(p); });
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  const auto lines = host.log().Texts(platform::LogLevel::Info);
  // The two log lines must be neighbours. The assertions stop the test before an end iterator is
  // dereferenced.
  const auto before = std::find(lines.begin(), lines.end(), "OpenAlbum进B");
  ASSERT_NE(before, lines.end());
  ASSERT_NE(before + 1, lines.end());
  EXPECT_EQ(*(before + 1), "OpenAlbum  Call");
  EXPECT_EQ(Trace(), Lines{"main: activity startPhoto()"});
  Frames(2);
  EXPECT_EQ(pictures, Lines{"/pics/1.png"});
}

TEST_F(AndroidTest, ActivityErrorsAndMissingMethodsReachTheCaller) {
  DeviceProfile profile;
  profile.packageId = Error("channel unknown");
  profile.imei = {Text("86-1"), Absent()};
  Start(profile);
  B_SDKManager& manager = Manager(true);
  // Written as try and catch because the error's class and message are both checked, not just its
  // type.
  try {
    manager.GetChannel();
    ADD_FAILURE() << "no error";
  } catch (const platform::JavaException& e) {
    EXPECT_EQ(e.className(), "java.lang.SecurityException");
    EXPECT_EQ(e.message(), "channel unknown");
  }

  // From here on the activity lacks the methods called below, so each request ends in
  // NoSuchMethodError.
  java.FindClass("com.hotlaunch.bridgetest.Activities").CallStatic("installBare");
  // Every call has its own try, so one error does not hide the calls after it. OpenAlbum gets an
  // empty path, which needs no folder, so it gets as far as the activity.
  for (auto call : std::vector<std::function<void()>>{
           [&] { manager.Login(); }, [&] { manager.Logout(); }, [&] { manager.Purchase("{}"); },
           [&] { manager.QuitGame(true); }, [&] { manager.ExtraAPI(3, ""); },
           [&] { manager.GetChannel(); }, [&] { manager.OpenAlbum("", 1, 1, nullptr); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const platform::JavaException& e) {
      EXPECT_EQ(e.className(), "java.lang.NoSuchMethodError") << e.what();
    }
  }
  EXPECT_EQ(manager.GetDeviceIMEI(), "86-1");  // the Android calls still work on it
}

}  // namespace
}  // namespace hotlaunch::sdk
