#pragma once
// The native methods of the app's bridge classes: NativeRunnable.runNative (the body of a
// Runnable made by the bridge) and EnginePlayer.SendMessage (a message for the engine's
// main thread). Classes that are not on the class path are skipped.
#include <jni.h>

#include <functional>

namespace hotlaunch::platform::jni {

struct NativeClasses {
  jclass runnable = nullptr;  // global; null when the class is not there
  jmethodID runnableInit = nullptr;
  jclass player = nullptr;
};

NativeClasses RegisterNatives(JNIEnv* env, const char* runnableClass, const char* playerClass);
void ReleaseNatives(JNIEnv* env, NativeClasses& classes);
// A new NativeRunnable (a local reference) that calls `run` once.
jobject NewNativeRunnable(JNIEnv* env, const NativeClasses& classes, std::function<void()> run);

}  // namespace hotlaunch::platform::jni
