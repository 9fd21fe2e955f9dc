#pragma once
// The Java bridge over JNI. It needs nothing but jni.h, so the same code serves Android
// (where the app hands over its JavaVM) and a desktop JVM started by the host.
//
// Every operation runs in a local frame of its own, so no local reference outlives it;
// objects handed back are global references owned by JavaObject. Method, constructor and
// field ids are found by reflection once per call shape (class, name, argument types) and
// kept. When the app's bridge classes are on the class path, the bridge gives them their
// native methods: com.hotlaunch.bridge.NativeRunnable (MakeRunnable) and
// com.hotlaunch.engine.EnginePlayer.SendMessage, which queues a message for the installed
// engine's main thread (Engine::SendMessage) from any Java thread.
#include <jni.h>

#include <memory>

#include "hotlaunch/platform/java.h"

namespace hotlaunch::platform {

class JniBridge final : public JavaBridge {
 public:
  static constexpr const char* kNativeRunnableClass = "com/hotlaunch/bridge/NativeRunnable";
  static constexpr const char* kPlayerClass = "com/hotlaunch/engine/EnginePlayer";

  // `vm` is the process's Java VM; the calling thread is attached to it if it is not.
  explicit JniBridge(JavaVM* vm);
  ~JniBridge() override;
  JniBridge(const JniBridge&) = delete;
  JniBridge& operator=(const JniBridge&) = delete;

  JavaClass FindClass(std::string_view name) override;
  JavaObject MakeRunnable(std::function<void()> run) override;
  JavaValue Invoke(const JavaObject& target, bool isStatic, std::string_view method,
                   std::span<const JavaArg> args, JavaType result) override;
  JavaObject Construct(const JavaClass& type, std::span<const JavaArg> args) override;
  JavaValue GetStaticField(const JavaClass& type, std::string_view field, JavaType result) override;
  void* NewReference(void* ref) override;
  void DeleteReference(void* ref) noexcept override;

  // The calling thread's JNI environment. A thread that is not attached is attached here
  // and detached again when it ends.
  JNIEnv* Env();
  JavaVM* vm() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hotlaunch::platform
