// The cost of a bridge call beside the same call written by hand against JNI (method id
// looked up once, local references deleted by hand), on the desktop JVM without
// -Xcheck:jni. Prints nanoseconds per call and the bridge's ratio to the hand-written
// call; asserts nothing.
#include <jni.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "hotlaunch/ports/desktop/desktop_java.h"
#include "hotlaunch/ports/jni/jni_bridge.h"

using namespace hotlaunch::platform;

namespace {
// Runs an untimed tenth of the calls first, then times the whole loop and divides by the count, so
// 1000000 calls mean 100000 before the clock starts. The count must be above zero because it is
// the divisor. Both sides go through the same std::function, so its overhead is in both figures
// and draws their ratio towards 1.
double NanosPerCall(long calls, const std::function<void()>& call) {
  for (long i = 0; i < calls / 10; ++i) call();  // warm-up: the JIT compiles the callee
  const auto began = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) call();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began)
             .count() /
         static_cast<double>(calls);
}

// The ratio is bridge over raw: 50 ns raw and 75 ns bridged print 1.5x, so above 1 the bridge is
// the slower side. Both figures are measured while the arguments are evaluated, in an order C++
// leaves open, so neither side may rely on the other having run first.
void Row(const char* what, double raw, double bridge) {
  std::printf("%-34s %10.0f %10.0f %8.1fx\n", what, raw, bridge, bridge / raw);
}
}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
  DesktopJavaOptions options;
  options.classPath = {HOTLAUNCH_TEST_JAR};
  auto bridge = StartDesktopJava(options);
  // The cast to a reference throws std::bad_cast if the bridge is of another kind. A JNIEnv
  // belongs to one thread, so the raw calls have to stay on this one.
  JNIEnv* env = dynamic_cast<JniBridge&>(*bridge).Env();
  const JavaClass probe = bridge->FindClass("com.hotlaunch.bridgetest.Probe");
  auto probeClass = static_cast<jclass>(probe.object().ref());
  jmethodID add = env->GetStaticMethodID(probeClass, "add", "(II)I");
  jmethodID echo =
      env->GetStaticMethodID(probeClass, "echo", "(Ljava/lang/String;)Ljava/lang/String;");
  jfieldID shared = env->GetStaticFieldID(probeClass, "shared", "Lcom/hotlaunch/bridgetest/Probe;");
  jmethodID name = env->GetMethodID(probeClass, "name", "()Ljava/lang/String;");
  const JavaObject object = bridge->New("com.hotlaunch.bridgetest.Probe", "bench");
  auto objectRef = static_cast<jobject>(object.ref());

  std::printf("%ld calls each; ns per call\n%-34s %10s %10s %9s\n", calls, "call", "JNI", "bridge",
              "ratio");
  Row("static int add(int, int)",
      NanosPerCall(calls, [&] { env->CallStaticIntMethod(probeClass, add, 1, 2); }),
      NanosPerCall(calls, [&] { probe.CallStatic<int32_t>("add", 1, 2); }));
  Row("static String echo(String)",
      NanosPerCall(calls,
                   [&] {
                     jstring in = env->NewStringUTF("text");
                     auto out =
                         static_cast<jstring>(env->CallStaticObjectMethod(probeClass, echo, in));
                     // Fetching the characters makes the raw side pay for reading the result as
                     // well as for the call; they are released while the string's reference is
                     // still valid.
                     const char* chars = env->GetStringUTFChars(out, nullptr);
                     env->ReleaseStringUTFChars(out, chars);
                     // This loop never returns to Java, which would free local references by
                     // itself; without these deletes each call would leave two behind.
                     env->DeleteLocalRef(out);
                     env->DeleteLocalRef(in);
                   }),
      NanosPerCall(calls, [&] { probe.CallStatic<JavaText>("echo", "text"); }));
  Row("String name() on an object",
      NanosPerCall(calls,
                   [&] {
                     auto out = static_cast<jstring>(env->CallObjectMethod(objectRef, name));
                     const char* chars = env->GetStringUTFChars(out, nullptr);
                     env->ReleaseStringUTFChars(out, chars);
                     env->DeleteLocalRef(out);
                   }),
      NanosPerCall(calls, [&] { object.Call<JavaText>("name"); }));
  Row("static object field, kept",
      NanosPerCall(calls,
                   [&] {
                     jobject local = env->GetStaticObjectField(probeClass, shared);
                     // A local reference can't be kept beyond its frame, so keeping the object
                     // takes a global one, deleted again to leave each call balanced.
                     jobject global = env->NewGlobalRef(local);
                     env->DeleteLocalRef(local);
                     env->DeleteGlobalRef(global);
                   }),
      NanosPerCall(calls, [&] { probe.GetStatic<JavaObject>("shared"); }));
  Row("class by name, kept",
      NanosPerCall(calls / 10,
                   [&] {
                     // JNI wants slashes in the class name, where the bridge is given dots.
                     jclass local = env->FindClass("com/hotlaunch/bridgetest/Probe");
                     jobject global = env->NewGlobalRef(local);
                     env->DeleteLocalRef(local);
                     env->DeleteGlobalRef(global);
                   }),
      NanosPerCall(calls / 10, [&] { bridge->FindClass("com.hotlaunch.bridgetest.Probe"); }));
  return 0;
}
