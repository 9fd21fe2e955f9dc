/*
 * Implements reference ownership for JavaObject, along with type names and exception text. Each
 * non-null object owns one reference: copying asks the bridge for another, moving hands it over,
 * and destruction gives it back. BridgeOf stands before the convenience calls on objects and
 * classes, turning a null target into a JavaException.
 */
#include "hotlaunch/platform/java.h"

namespace hotlaunch::platform {

std::string_view JavaTypeName(JavaType type) {
  switch (type) {
    case JavaType::Void:
      return "void";
    case JavaType::Boolean:
      return "boolean";
    case JavaType::Int:
      return "int";
    case JavaType::Float:
      return "float";
    case JavaType::Text:
      return "java.lang.String";
    case JavaType::Object:
      return "java.lang.Object";
  }
  return "?";
}

namespace {
std::string Describe(const std::string& className, const std::optional<std::string>& message) {
  return message ? className + ": " + *message : className;
}
}  // namespace

// The base is initialised first, so Describe reads both parameters before they are moved into the
// members.
JavaException::JavaException(std::string className, std::optional<std::string> message)
    : std::runtime_error(Describe(className, message)),
      className_(std::move(className)),
      message_(std::move(message)) {}

JavaObject::JavaObject(const JavaObject& other)
    : bridge_(other.bridge_),
      ref_(other.ref_ ? other.bridge_->NewReference(other.ref_) : nullptr) {}

JavaObject& JavaObject::operator=(const JavaObject& other) {
  // The copy is made before the old reference is released, so a throwing NewReference leaves this
  // object unchanged.
  if (this != &other) *this = JavaObject(other);
  return *this;
}

JavaObject& JavaObject::operator=(JavaObject&& other) noexcept {
  if (this != &other) {
    // Must come before bridge_ is replaced, since the old reference belongs to the old bridge.
    Reset();
    bridge_ = std::exchange(other.bridge_, nullptr);
    ref_ = std::exchange(other.ref_, nullptr);
  }
  return *this;
}

JavaObject::~JavaObject() {
  Reset();
}

void JavaObject::Reset() noexcept {
  if (ref_) bridge_->DeleteReference(ref_);
  ref_ = nullptr;
}

JavaBridge& BridgeOf(const JavaObject& object, std::string_view forCall) {
  if (object.IsNull() || !object.bridge())
    throw JavaException("java.lang.NullPointerException",
                        "cannot use " + std::string(forCall) + " of null");
  return *object.bridge();
}

}  // namespace hotlaunch::platform
