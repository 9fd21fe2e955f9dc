/*
 * Ties two Java classes to C++ code. RegisterNatives must come first: it looks the classes up,
 * binds their native methods and returns global references, which ReleaseNatives later gives back.
 * NewNativeRunnable then moves a function to the heap and passes its address to Java as a long;
 * when Java hands that long to runNative, the function is run and deleted. Messages from Java take
 * a shorter way: their strings become UTF-8 and go straight to the current engine.
 */
#include "hotlaunch/ports/jni/jni_natives.h"

#include <cstdint>
#include <memory>
#include <string>

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/ports/jni/jni_support.h"

namespace hotlaunch::platform::jni {

namespace {
using Body = std::function<void()>;

jlong ToHandle(Body* body) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(body));
}
Body* FromHandle(jlong handle) {
  return reinterpret_cast<Body*>(static_cast<intptr_t>(handle));
}

// Called by NativeRunnable.run() at most once per handle; the body goes with it.
void JNICALL RunNative(JNIEnv* env, jclass, jlong handle) {
  // Owning the body from the first line frees it on every way out, also when it throws. A second
  // call with the same handle would use freed memory.
  std::unique_ptr<Body> body(FromHandle(handle));
  if (!body) return;
  try {
    (*body)();
  } catch (const std::exception& e) {
    // A C++ exception must not unwind through the JVM's frames, so it is left pending as a Java
    // exception, raised once this function returns.
    ThrowRuntimeException(env, e.what());
  } catch (...) {
    ThrowRuntimeException(env, "a native Runnable failed");
  }
}

std::string TextOrEmpty(JNIEnv* env, jstring text) {
  return text ? Text(env, text) : std::string();
}

// EnginePlayer.SendMessage(object, method, text), from any Java thread.
void JNICALL SendMessage(JNIEnv* env, jclass, jstring object, jstring method, jstring text) {
  try {
    std::string o = TextOrEmpty(env, object), m = TextOrEmpty(env, method),
                t = TextOrEmpty(env, text);
    // With no current engine the message is dropped without an error.
    if (Engine* engine = Engine::TryCurrent()) engine->SendMessage(o, m, t);
  } catch (const std::exception& e) {
    ThrowRuntimeException(env, e.what());
  }
}

jclass OptionalClass(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (!local) {
    // A failed FindClass leaves a Java exception pending, and the next JNI calls are not allowed
    // until it is cleared.
    env->ExceptionClear();
    return nullptr;
  }
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

void Register(JNIEnv* env, jclass type, const JNINativeMethod& method) {
  if (env->RegisterNatives(type, &method, 1) != 0) Check(env);
}
}  // namespace

NativeClasses RegisterNatives(JNIEnv* env, const char* runnableClass, const char* playerClass) {
  NativeClasses classes;
  classes.runnable = OptionalClass(env, runnableClass);
  if (classes.runnable) {
    classes.runnableInit = env->GetMethodID(classes.runnable, "<init>", "(J)V");
    Check(env);
    Register(env, classes.runnable,
             {const_cast<char*>("runNative"), const_cast<char*>("(J)V"),
              reinterpret_cast<void*>(&RunNative)});
  }
  classes.player = OptionalClass(env, playerClass);
  if (classes.player)
    Register(env, classes.player,
             {const_cast<char*>("SendMessage"),
              const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
              reinterpret_cast<void*>(&SendMessage)});
  return classes;
}

void ReleaseNatives(JNIEnv* env, NativeClasses& classes) {
  if (classes.runnable) env->DeleteGlobalRef(classes.runnable);
  if (classes.player) env->DeleteGlobalRef(classes.player);
  classes = {};
}

jobject NewNativeRunnable(JNIEnv* env, const NativeClasses& classes, std::function<void()> run) {
  if (!classes.runnable)
    throw JavaException("java.lang.NoClassDefFoundError",
                        "com/hotlaunch/bridge/NativeRunnable is not on the class path");
  auto body = std::make_unique<Body>(std::move(run));
  // If the constructor fails, Check throws while `body` still owns the function, so it is freed
  // here and not leaked.
  jobject made = env->NewObject(classes.runnable, classes.runnableInit, ToHandle(body.get()));
  Check(env);
  body.release();  // the Java object owns it now
  return made;
}

}  // namespace hotlaunch::platform::jni
