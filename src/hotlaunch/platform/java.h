#pragma once
// The engine's Java bridge: the launcher's way into the app's Java side (the Android
// framework and the app's own classes). Classes are found by name, methods and
// constructors are called by name with typed arguments and a typed result, static fields
// are read, and native code can be handed to Java as a Runnable.
//
// Types. Arguments: bool (boolean), int32_t (int), float, text (std::string, string_view,
// const char*, or JavaText where nullopt passes null), JavaObject (an object, or null when
// empty) and JavaClass (the java.lang.Class object). Results: void (none; whatever the
// method returns is dropped), bool, int32_t, float, JavaText and JavaObject. The call's
// JNI signature comes from these types: a primitive or a text stands for its own Java
// type, an object argument for its class, and an object or text result for any reference
// type. The bridge picks the public method of that name whose parameters take the
// arguments (primitives exactly, a text where a String fits, an object where its class
// fits; the most specific when several do), the way javac would for these simple calls.
//
// Errors. A Java exception thrown by the call, a class, method or field that does not
// exist, and a call on null all end the call with JavaException, which names the Java
// exception's class ("java.lang.NoSuchMethodError", …) and carries its message. A Java
// null text is JavaText's nullopt, never the empty text.
//
// Threads. A bridge may be used from any thread; each call runs on the calling thread,
// which the implementation attaches to the Java VM when it is not attached yet. Each
// operation releases every local reference it made before it returns; a JavaObject holds
// a reference of its own (a global reference under JNI) until it is destroyed. The bridge
// must outlive every JavaObject and JavaClass it made.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace hotlaunch::platform {

class JavaBridge;

// A text from Java: nullopt when Java gave null, which is not the empty text.
using JavaText = std::optional<std::string>;

enum class JavaType { Void, Boolean, Int, Float, Text, Object };

// "void", "boolean", "int", "float", "java.lang.String", "java.lang.Object".
std::string_view JavaTypeName(JavaType type);

class JavaException : public std::runtime_error {
 public:
  JavaException(std::string className, std::optional<std::string> message);
  // The Java exception's class, for example "java.lang.SecurityException".
  const std::string& className() const { return className_; }
  // Its getMessage(); nullopt when that was null.
  const std::optional<std::string>& message() const { return message_; }

 private:
  std::string className_;
  std::optional<std::string> message_;
};

class JavaClass;

// A Java object held by the bridge; empty stands for null. Copies hold references of
// their own.
class JavaObject {
 public:
  JavaObject() = default;
  // Takes over `ref`, a reference the bridge made for it.
  JavaObject(JavaBridge& bridge, void* ref) noexcept : bridge_(&bridge), ref_(ref) {}
  JavaObject(const JavaObject& other);
  JavaObject& operator=(const JavaObject& other);
  JavaObject(JavaObject&& other) noexcept
      : bridge_(std::exchange(other.bridge_, nullptr)), ref_(std::exchange(other.ref_, nullptr)) {}
  JavaObject& operator=(JavaObject&& other) noexcept;
  ~JavaObject();

  bool IsNull() const { return ref_ == nullptr; }
  void* ref() const { return ref_; }
  JavaBridge* bridge() const { return bridge_; }

  // An instance method of this object; see the bridge's Call.
  template <class R = void, class... A>
  R Call(std::string_view method, const A&... args) const;

 private:
  void Reset() noexcept;
  JavaBridge* bridge_ = nullptr;
  void* ref_ = nullptr;
};

// A class reference, for static methods and fields.
class JavaClass {
 public:
  JavaClass() = default;
  explicit JavaClass(JavaObject classObject) : object_(std::move(classObject)) {}
  // The java.lang.Class object.
  const JavaObject& object() const { return object_; }

  template <class R = void, class... A>
  R CallStatic(std::string_view method, const A&... args) const;
  // A static field; R is int32_t or JavaObject.
  template <class R>
  R GetStatic(std::string_view field) const;

 private:
  JavaObject object_;
};

// One argument of a call, as the bridge's untyped operations take it.
struct JavaArg {
  JavaType type = JavaType::Void;
  bool boolean = false;
  int32_t integer = 0;
  float real = 0;
  std::optional<std::string_view> text;  // nullopt passes null
  const JavaObject* object = nullptr;    // nullptr or an empty object passes null
};

// A result: empty for void, else the alternative of the requested type.
using JavaValue = std::variant<std::monostate, bool, int32_t, float, JavaText, JavaObject>;

class JavaBridge {
 public:
  virtual ~JavaBridge() = default;

  // A class by name, with dots or slashes ("android.provider.Settings$Secure").
  virtual JavaClass FindClass(std::string_view name) = 0;
  // A Runnable whose run() calls `run` on the thread that runs it, once; later runs do
  // nothing. An exception out of `run` becomes a java.lang.RuntimeException in Java.
  // `run` is released when it has run (one that never runs stays with the Java VM).
  virtual JavaObject MakeRunnable(std::function<void()> run) = 0;

  // A method of `target` (static: `target` is the class).
  template <class R = void, class... A>
  R Call(const JavaObject& target, std::string_view method, const A&... args);
  template <class R = void, class... A>
  R CallStatic(const JavaClass& target, std::string_view method, const A&... args);
  // A new object of the named class, made by the constructor that takes the arguments.
  template <class... A>
  JavaObject New(std::string_view className, const A&... args);
  // A static field of type int (R = int32_t) or of a reference type (R = JavaObject).
  template <class R>
  R GetStatic(const JavaClass& target, std::string_view field);

  // The untyped operations behind the typed ones. The result holds the alternative of
  // `result` (nothing for Void).
  virtual JavaValue Invoke(const JavaObject& target, bool isStatic, std::string_view method,
                           std::span<const JavaArg> args, JavaType result) = 0;
  virtual JavaObject Construct(const JavaClass& type, std::span<const JavaArg> args) = 0;
  virtual JavaValue GetStaticField(const JavaClass& type, std::string_view field,
                                   JavaType result) = 0;

  // For JavaObject: another reference to what `ref` refers to, and the release of one.
  virtual void* NewReference(void* ref) = 0;
  virtual void DeleteReference(void* ref) noexcept = 0;
};

namespace java_detail {

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
JavaArg ToArg(const T& value) {
  using U = std::decay_t<T>;
  JavaArg arg;
  if constexpr (std::is_same_v<U, bool>) {
    arg.type = JavaType::Boolean;
    arg.boolean = value;
  } else if constexpr (std::is_same_v<U, int32_t>) {
    arg.type = JavaType::Int;
    arg.integer = value;
  } else if constexpr (std::is_same_v<U, float>) {
    arg.type = JavaType::Float;
    arg.real = value;
  } else if constexpr (std::is_same_v<U, JavaText>) {
    arg.type = JavaType::Text;
    if (value) arg.text = std::string_view(*value);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    arg.type = JavaType::Text;
    arg.text = std::string_view(value);
  } else if constexpr (std::is_same_v<U, JavaObject>) {
    arg.type = JavaType::Object;
    arg.object = &value;
  } else if constexpr (std::is_same_v<U, JavaClass>) {
    arg.type = JavaType::Object;
    arg.object = &value.object();
  } else {
    static_assert(kUnsupported<U>,
                  "Java arguments are bool, int32_t, float, text, JavaObject or JavaClass");
  }
  return arg;
}

template <class R>
constexpr JavaType ResultType() {
  if constexpr (std::is_void_v<R>)
    return JavaType::Void;
  else if constexpr (std::is_same_v<R, bool>)
    return JavaType::Boolean;
  else if constexpr (std::is_same_v<R, int32_t>)
    return JavaType::Int;
  else if constexpr (std::is_same_v<R, float>)
    return JavaType::Float;
  else if constexpr (std::is_same_v<R, JavaText>)
    return JavaType::Text;
  else if constexpr (std::is_same_v<R, JavaObject>)
    return JavaType::Object;
  else
    static_assert(kUnsupported<R>,
                  "Java results are void, bool, int32_t, float, JavaText or JavaObject");
}

template <class R>
R FromValue(JavaValue&& value) {
  if constexpr (!std::is_void_v<R>) return std::get<R>(std::move(value));
}

}  // namespace java_detail

template <class R, class... A>
R JavaBridge::Call(const JavaObject& target, std::string_view method, const A&... args) {
  const std::array<JavaArg, sizeof...(A)> packed{java_detail::ToArg(args)...};
  return java_detail::FromValue<R>(
      Invoke(target, false, method, packed, java_detail::ResultType<R>()));
}

template <class R, class... A>
R JavaBridge::CallStatic(const JavaClass& target, std::string_view method, const A&... args) {
  const std::array<JavaArg, sizeof...(A)> packed{java_detail::ToArg(args)...};
  return java_detail::FromValue<R>(
      Invoke(target.object(), true, method, packed, java_detail::ResultType<R>()));
}

template <class... A>
JavaObject JavaBridge::New(std::string_view className, const A&... args) {
  const std::array<JavaArg, sizeof...(A)> packed{java_detail::ToArg(args)...};
  return Construct(FindClass(className), packed);
}

template <class R>
R JavaBridge::GetStatic(const JavaClass& target, std::string_view field) {
  static_assert(std::is_same_v<R, int32_t> || std::is_same_v<R, JavaObject>,
                "static fields are read as int32_t or JavaObject");
  return java_detail::FromValue<R>(GetStaticField(target, field, java_detail::ResultType<R>()));
}

// The bridge of an object or class that is null or was made by none.
JavaBridge& BridgeOf(const JavaObject& object, std::string_view forCall);

template <class R, class... A>
R JavaObject::Call(std::string_view method, const A&... args) const {
  return BridgeOf(*this, method).template Call<R>(*this, method, args...);
}

template <class R, class... A>
R JavaClass::CallStatic(std::string_view method, const A&... args) const {
  return BridgeOf(object_, method).template CallStatic<R>(*this, method, args...);
}

template <class R>
R JavaClass::GetStatic(std::string_view field) const {
  return BridgeOf(object_, field).template GetStatic<R>(*this, field);
}

}  // namespace hotlaunch::platform
