// The JNI reference check. Under -Xcheck:jni the VM watches the live local references of
// the frame that native code runs in and complains once they pass the frame's capacity.
// This program runs a million bridge calls (static and instance calls, texts, objects, a
// static field) inside one frame of capacity 16: had any call left a single local
// reference behind, the frame would grow past it and the VM would say so. First it leaks
// on purpose in such a frame and makes sure the VM's complaint is seen, so the check can
// fail. Prints its figures; exits non-zero on a failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hotlaunch/ports/desktop/desktop_java.h"
#include "hotlaunch/ports/jni/jni_bridge.h"

using namespace hotlaunch::platform;

namespace {
constexpr jint kFrameCapacity = 16;

int Fail(const std::string& why) {
  std::fprintf(stderr, "jni reference check: FAILED: %s\n", why.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
  DesktopJavaOptions options;
  options.classPath = {HOTLAUNCH_JAR, HOTLAUNCH_TEST_JAR};
  options.checkJni = true;
  auto bridge = StartDesktopJava(options);
  auto& jni = dynamic_cast<JniBridge&>(*bridge);
  JNIEnv* env = jni.Env();

  // The control: 100 local references in a frame of 16 must make the VM complain (it
  // allows the capacity plus a margin of 32).
  const size_t before = JniWarningCount();
  if (env->PushLocalFrame(kFrameCapacity) != 0) return Fail("no local frame");
  for (int i = 0; i < 100; ++i) env->NewStringUTF("leaked on purpose");
  env->PopLocalFrame(nullptr);
  const size_t caught = JniWarningCount() - before;
  if (caught == 0) return Fail("the VM did not report a deliberate leak; nothing can be checked");

  const JavaClass probe = bridge->FindClass("com.hotlaunch.bridgetest.Probe");
  const JavaObject object = bridge->New("com.hotlaunch.bridgetest.Probe", "checked");
  const size_t start = JniWarningCount();
  if (env->PushLocalFrame(kFrameCapacity) != 0) return Fail("no local frame");
  const auto began = std::chrono::steady_clock::now();
  long sum = 0;
  for (long i = 0; i < calls; ++i) {
    switch (i % 4) {
      case 0:
        sum += probe.CallStatic<int32_t>("add", static_cast<int32_t>(i & 0xFF), 1);
        break;
      case 1:
        sum += static_cast<long>(object.Call<JavaText>("name")->size());
        break;
      case 2:
        sum += probe.GetStatic<JavaObject>("shared").IsNull() ? 0 : 1;
        break;
      default:
        sum += static_cast<long>(probe.CallStatic<JavaText>("echo", "text")->size());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  env->PopLocalFrame(nullptr);
  const size_t warnings = JniWarningCount() - start;

  std::printf(
      "jni reference check: %ld bridge calls under -Xcheck:jni in %.2f s (%.0f ns a call), "
      "JNI warnings %zu; a deliberate leak of 100 references gave %zu (checksum %ld)\n",
      calls, seconds, seconds * 1e9 / static_cast<double>(calls), warnings, caught, sum);
  if (warnings != 0)
    return Fail("the VM reported JNI misuse or local references left behind (lines above)");
  return 0;
}
