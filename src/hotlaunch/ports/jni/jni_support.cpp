/*
 * Wraps the JNI calls for strings, exceptions and local frames, so that the callers deal in C++
 * values. Failed Java calls mostly end in TakeException, which must clear the pending exception
 * before it can ask Java for the class name and message. Those questions can fail too; such
 * failures are swallowed and a placeholder or an empty message is used, so reporting one error
 * does not raise another.
 */
#include "hotlaunch/ports/jni/jni_support.h"

#include <optional>

#include "hotlaunch/ports/jni/utf16.h"

namespace hotlaunch::platform::jni {

LocalFrame::LocalFrame(JNIEnv* env, jint capacity) : env_(env) {
  // Throwing from the constructor means the destructor does not run, so no frame is popped that
  // was never pushed.
  if (env->PushLocalFrame(capacity) != 0) {
    env->ExceptionClear();
    throw JavaException("java.lang.OutOfMemoryError", "no room for a JNI local frame");
  }
}

jstring NewText(JNIEnv* env, std::string_view text) {
  const std::u16string units = Utf8ToUtf16(text);
  // The length goes along in UTF-16 units, so a NUL inside the text does not end it.
  jstring made = env->NewString(reinterpret_cast<const jchar*>(units.data()),
                                static_cast<jsize>(units.size()));
  Check(env);
  return made;
}

std::string Text(JNIEnv* env, jstring text) {
  const jsize length = env->GetStringLength(text);
  std::u16string units(static_cast<size_t>(length), u'\0');
  env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(units.data()));
  Check(env);
  return Utf16ToUtf8(units);
}

namespace {
// Calls a no-argument method returning a String; nullopt for null or when it throws.
std::optional<std::string> TextMethod(JNIEnv* env, jobject target, const char* className,
                                      const char* method) {
  jclass type = env->FindClass(className);
  if (!type) {
    env->ExceptionClear();
    return std::nullopt;
  }
  jmethodID id = env->GetMethodID(type, method, "()Ljava/lang/String;");
  if (!id) {
    env->ExceptionClear();
    return std::nullopt;
  }
  auto text = static_cast<jstring>(env->CallObjectMethod(target, id));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  try {
    return Text(env, text);
  } catch (const JavaException&) {
    return std::nullopt;
  }
}
}  // namespace

std::string ClassName(JNIEnv* env, jclass type) {
  if (env->PushLocalFrame(8) != 0) {
    env->ExceptionClear();
    return "?";
  }
  std::string name = TextMethod(env, type, "java/lang/Class", "getName").value_or("?");
  env->PopLocalFrame(nullptr);
  return name;
}

JavaException TakeException(JNIEnv* env) {
  // Needs a pending exception. The reference is fetched before the clear, which would otherwise
  // lose it.
  jthrowable thrown = env->ExceptionOccurred();
  env->ExceptionClear();
  std::string className = "java.lang.Throwable";
  std::optional<std::string> message;
  if (env->PushLocalFrame(8) == 0) {
    jclass type = env->GetObjectClass(thrown);
    className = ClassName(env, type);
    message = TextMethod(env, thrown, "java/lang/Throwable", "getMessage");
    env->PopLocalFrame(nullptr);
  } else {
    env->ExceptionClear();
  }
  // `thrown` was made before the frame was pushed, so popping the frame did not release it.
  env->DeleteLocalRef(thrown);
  return JavaException(std::move(className), std::move(message));
}

void ThrowRuntimeException(JNIEnv* env, const char* message) noexcept {
  if (env->ExceptionCheck()) return;  // the Java exception already on its way goes first
  jclass type = env->FindClass("java/lang/RuntimeException");
  // If the class can't be found, FindClass has left its own exception pending, and the Java caller
  // gets that one.
  if (type) env->ThrowNew(type, message);
}

}  // namespace hotlaunch::platform::jni
