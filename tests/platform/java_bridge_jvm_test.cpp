// The Java bridge on a real JVM: typed calls by name, null against the empty text, Java
// exceptions, overloads, Runnables, threads and the engine messages of the native side.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hotlaunch/platform/java.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "support/test_java.h"

namespace hotlaunch::platform {
namespace {

constexpr const char* kProbe = "com.hotlaunch.bridgetest.Probe";

struct JavaBridgeTest : testsupport::JniCheckedTest {
  std::unique_ptr<JavaBridge> java = testsupport::StartTestJava();
  JavaClass probe = java->FindClass(kProbe);

  // The Java exception a call ends with.
  template <class F>
  JavaException Thrown(F call) {
    try {
      call();
    } catch (const JavaException& e) {
      return e;
    }
    ADD_FAILURE() << "no JavaException";
    return JavaException("none", std::nullopt);
  }
};

TEST_F(JavaBridgeTest, TypedArgumentsAndResults) {
  EXPECT_EQ(probe.CallStatic<int32_t>("add", 40, 2), 42);
  EXPECT_EQ(probe.CallStatic<bool>("not", false), true);
  EXPECT_EQ(probe.CallStatic<float>("half", 3.0f), 1.5f);
  EXPECT_EQ(probe.CallStatic<JavaText>("echo", "hello"), "hello");
  EXPECT_EQ(probe.CallStatic<JavaText>("echo", std::string("text")), "text");
  EXPECT_EQ(probe.CallStatic<JavaText>("chars"), "chars");  // a String behind CharSequence
  probe.CallStatic("count");                                // an int result dropped
  EXPECT_EQ(probe.CallStatic<int32_t>("count"), 2);
  probe.CallStatic("big");  // long and double results can be dropped too
  probe.CallStatic("precise");
  EXPECT_EQ(probe.GetStatic<int32_t>("ANSWER"), 42);
  EXPECT_EQ(probe.GetStatic<int32_t>("counter"), 2);
}

TEST_F(JavaBridgeTest, NullStaysApartFromTheEmptyText) {
  EXPECT_EQ(probe.CallStatic<JavaText>("nothing"), std::nullopt);
  EXPECT_EQ(probe.CallStatic<JavaText>("empty"), JavaText(""));
  EXPECT_EQ(probe.CallStatic<JavaText>("echo", JavaText()), std::nullopt);
  EXPECT_TRUE(probe.CallStatic<bool>("isNull", JavaText()));
  EXPECT_FALSE(probe.CallStatic<bool>("isNull", ""));
  EXPECT_TRUE(probe.GetStatic<JavaObject>("none").IsNull());
  EXPECT_EQ(probe.CallStatic<JavaText>("describe", JavaObject()), "null");
}

TEST_F(JavaBridgeTest, TextsCrossAsUtf8BothWays) {
  const std::string text = std::string("中文 😀 a\0b", 14);
  EXPECT_EQ(probe.CallStatic<JavaText>("echo", text), text);
  EXPECT_EQ(probe.CallStatic<JavaText>("units", "😀\xE4\xB8\xAD"), "d83d de00 4e2d");
  EXPECT_EQ(probe.CallStatic<JavaText>("units", std::string("a\0", 2)), "61 0");
  EXPECT_EQ(probe.CallStatic<JavaText>("units", "\xFF"), "fffd");              // not UTF-8
  EXPECT_EQ(probe.CallStatic<JavaText>("fromUnits", "d83d"), "\xEF\xBF\xBD");  // lone surrogate
}

TEST_F(JavaBridgeTest, ObjectsAreMadeKeptAndPassed) {
  JavaObject named = java->New(kProbe, "first");
  EXPECT_EQ(named.Call<JavaText>("name"), "first");
  EXPECT_EQ(java->New(kProbe, 3).Call<JavaText>("name"), "number 3");
  EXPECT_EQ(java->New(kProbe).Call<JavaText>("name"), "unnamed");
  JavaObject copy = named;  // a reference of its own
  named = JavaObject();
  EXPECT_EQ(copy.Call<JavaObject>("self").Call<JavaText>("name"), "first");
  EXPECT_EQ(copy.Call<JavaObject>("renamed", "+").Call<JavaText>("name"), "first+");
  EXPECT_EQ(probe.CallStatic<JavaText>("describe", copy), "first");
  EXPECT_EQ(probe.GetStatic<JavaObject>("shared").Call<JavaText>("name"), "shared");
}

TEST_F(JavaBridgeTest, OverloadsAreChosenByTheArguments) {
  EXPECT_EQ(probe.CallStatic<JavaText>("pick", "x"), "String");
  EXPECT_EQ(probe.CallStatic<JavaText>("pick", 1), "int");
  EXPECT_EQ(probe.CallStatic<JavaText>("pick", java->New(kProbe)), "Probe");
  EXPECT_EQ(probe.CallStatic<JavaText>("pick", java->New("java.lang.Object")), "Object");
  EXPECT_EQ(probe.CallStatic<JavaText>("pick", java->New("java.lang.StringBuilder", "s")),
            "CharSequence");
  // The same call shape with another argument class finds its own overload.
  EXPECT_EQ(probe.CallStatic<JavaText>("pick", java->New(kProbe)), "Probe");
}

TEST_F(JavaBridgeTest, JavaExceptionsCarryClassAndMessage) {
  JavaException e = Thrown([&] { probe.CallStatic("fail", "boom {0}"); });
  EXPECT_EQ(e.className(), "java.lang.IllegalStateException");
  EXPECT_EQ(e.message(), "boom {0}");
  EXPECT_STREQ(e.what(), "java.lang.IllegalStateException: boom {0}");
  e = Thrown([&] { probe.CallStatic("failWithoutMessage"); });
  EXPECT_EQ(e.className(), "java.lang.UnsupportedOperationException");
  EXPECT_EQ(e.message(), std::nullopt);
  // The bridge goes on working after each one.
  EXPECT_EQ(probe.CallStatic<int32_t>("add", 1, 1), 2);
}

TEST_F(JavaBridgeTest, CallsThatCannotBeMadeFailAsJavaWould) {
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* className;
    const char* message;
  };
  const Case cases[] = {
      {"no such method", [&] { probe.CallStatic("missing", 1); }, "java.lang.NoSuchMethodError",
       "static com.hotlaunch.bridgetest.Probe.missing(int)"},
      {"wrong arguments", [&] { probe.CallStatic<int32_t>("add", 1); },
       "java.lang.NoSuchMethodError", "static com.hotlaunch.bridgetest.Probe.add(int)"},
      {"static as instance", [&] { java->New(kProbe).Call<JavaText>("echo", "x"); },
       "java.lang.NoSuchMethodError", "com.hotlaunch.bridgetest.Probe.echo(java.lang.String)"},
      {"wrong result type", [&] { probe.CallStatic<int32_t>("echo", "x"); },
       "java.lang.NoSuchMethodError",
       "static com.hotlaunch.bridgetest.Probe.echo(java.lang.String) returns a reference, not int"},
      {"int from long", [&] { probe.CallStatic<int32_t>("big"); }, "java.lang.NoSuchMethodError",
       "static com.hotlaunch.bridgetest.Probe.big() returns long, not int"},
      {"not a text", [&] { probe.CallStatic<JavaText>("notAText"); },
       "java.lang.ClassCastException",
       "static com.hotlaunch.bridgetest.Probe.notAText() did not return a java.lang.String"},
      {"no such class", [&] { java->FindClass("com.hotlaunch.Nothing"); },
       "java.lang.NoClassDefFoundError", "com/hotlaunch/Nothing"},
      {"no such field", [&] { probe.GetStatic<int32_t>("missing"); }, "java.lang.NoSuchFieldError",
       "com.hotlaunch.bridgetest.Probe.missing"},
      {"field of another type", [&] { probe.GetStatic<int32_t>("label"); },
       "java.lang.NoSuchFieldError",
       "com.hotlaunch.bridgetest.Probe.label is a reference, not int"},
      {"instance field", [&] { probe.GetStatic<int32_t>("instanceField"); },
       "java.lang.IncompatibleClassChangeError",
       "com.hotlaunch.bridgetest.Probe.instanceField is not static"},
      {"call on null", [&] { JavaObject().Call("name"); }, "java.lang.NullPointerException",
       "cannot use name of null"},
      {"no such constructor", [&] { java->New(kProbe, true); }, "java.lang.NoSuchMethodError",
       "com.hotlaunch.bridgetest.Probe(boolean)"},
  };
  for (const Case& c : cases) {
    JavaException e = Thrown(c.call);
    EXPECT_EQ(e.className(), c.className) << c.what;
    EXPECT_EQ(e.message(), c.message) << c.what;
  }
}

TEST_F(JavaBridgeTest, RunnablesRunOnceOnTheThreadThatRunsThem) {
  int runs = 0;
  std::thread::id ranOn;
  auto counting = [&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  };
  probe.CallStatic("run", java->MakeRunnable(counting));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  probe.CallStatic("runTwice", java->MakeRunnable(counting));
  EXPECT_EQ(runs, 2);

  // On a Java thread the body can use the bridge: that thread is attached.
  JavaText nameThere;
  JavaText failure = probe.CallStatic<JavaText>("runOnThread", java->MakeRunnable([&] {
    ranOn = std::this_thread::get_id();
    nameThere = java->New(kProbe, "there").Call<JavaText>("name");
  }));
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(nameThere, "there");

  // An error in the body reaches Java as a RuntimeException.
  failure = probe.CallStatic<JavaText>(
      "runOnThread", java->MakeRunnable([] { throw std::runtime_error("relaunch failed"); }));
  EXPECT_EQ(failure, "java.lang.RuntimeException: relaunch failed");
  JavaException e = Thrown([&] {
    probe.CallStatic("run", java->MakeRunnable([&] { probe.CallStatic("fail", "inner"); }));
  });
  EXPECT_EQ(e.className(), "java.lang.RuntimeException");
  EXPECT_EQ(e.message(), "java.lang.IllegalStateException: inner");
}

TEST_F(JavaBridgeTest, ThreadsOfTheHostAreAttachedForTheirCalls) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (probe.CallStatic<int32_t>("add", t, i) != t + i) ++wrong;
        if (java->New(kProbe, "t").Call<JavaText>("name") != "t") ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

class Receiver : public Component {
 public:
  Receiver() {
    RegisterMessage("OnLogin", [this](const std::string& text) { texts.push_back(text); });
  }
  std::vector<std::string> texts;
};

TEST_F(JavaBridgeTest, EnginePlayerSendMessageQueuesForTheMainThread) {
  probe = JavaClass();  // the host below ends the bridge first
  testing::TestHost host(nullptr, std::move(java));
  JavaBridge& bridge = host.engine().GetJava();
  auto& receiver = host.engine().GetScene().CreateGameObject("Target").AddComponent<Receiver>();
  JavaClass player = bridge.FindClass("com.hotlaunch.engine.EnginePlayer");
  player.CallStatic("SendMessage", "Target", "OnLogin", "{\"uid\":\"1\"}");
  JavaClass probeThere = bridge.FindClass(kProbe);
  probeThere.CallStatic<JavaText>("runOnThread", bridge.MakeRunnable([&] {
    player.CallStatic("SendMessage", "Target", "OnLogin", JavaText());
  }));
  EXPECT_TRUE(receiver.texts.empty());  // delivered at the start of a frame, not before
  host.Step();
  EXPECT_EQ(receiver.texts, (std::vector<std::string>{"{\"uid\":\"1\"}", ""}));
}

}  // namespace
}  // namespace hotlaunch::platform
