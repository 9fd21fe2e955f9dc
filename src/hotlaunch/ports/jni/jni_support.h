#pragma once
// Small pieces the JNI bridge is built from: a local frame, Java exceptions taken over as
// JavaException, and texts in both directions.
#include <jni.h>

#include <string>
#include <string_view>

#include "hotlaunch/platform/java.h"

namespace hotlaunch::platform::jni {

// A local reference frame for the life of the object: every local reference made inside
// is released when it ends.
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, jint capacity);
  ~LocalFrame() { env_->PopLocalFrame(nullptr); }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

 private:
  JNIEnv* env_;
};

// The pending Java exception, cleared, as a JavaException (class name and message).
JavaException TakeException(JNIEnv* env);
// Throws the pending Java exception, if there is one, as a JavaException.
inline void Check(JNIEnv* env) {
  if (env->ExceptionCheck()) throw TakeException(env);
}

// A new local java.lang.String holding `text`.
jstring NewText(JNIEnv* env, std::string_view text);
// The text of a java.lang.String (not null).
std::string Text(JNIEnv* env, jstring text);
// Class.getName() of `type`; "?" when even that fails.
std::string ClassName(JNIEnv* env, jclass type);
// Throws a java.lang.RuntimeException with `message` in the calling Java code.
void ThrowRuntimeException(JNIEnv* env, const char* message) noexcept;

}  // namespace hotlaunch::platform::jni
