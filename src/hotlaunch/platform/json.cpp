/*
 * Typed access to the variant inside a JSON value, with object members kept in a vector that is
 * searched front to back.
 */
#include "hotlaunch/platform/json.h"

#include <limits>
#include <utility>

namespace hotlaunch::platform {

bool JsonValue::GetInt64(int64_t& out) const {
  if (auto* i = std::get_if<int64_t>(&value_)) {
    out = *i;
    return true;
  }
  return false;  // uint64_t values hold only numbers above the int64_t range
}

double JsonValue::AsDouble() const {
  if (auto* i = std::get_if<int64_t>(&value_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&value_)) return static_cast<double>(*u);
  // Throws std::bad_variant_access when the value is not a number.
  return std::get<double>(value_);
}

const JsonValue* JsonValue::Find(std::string_view name) const {
  auto* object = std::get_if<JsonObject>(&value_);
  if (!object) return nullptr;
  for (const auto& [key, member] : *object)
    if (key == name) return &member;
  return nullptr;
}

JsonValue* JsonValue::Find(std::string_view name) {
  return const_cast<JsonValue*>(std::as_const(*this).Find(name));
}

// A repeated name is appended too, and Find keeps returning the earlier one. The returned
// reference lasts until the next Add to this object, which may reallocate the vector.
JsonValue& JsonValue::Add(std::string name, JsonValue value) {
  if (IsNull()) value_ = JsonObject{};
  auto& object = std::get<JsonObject>(value_);
  object.emplace_back(std::move(name), std::move(value));
  return object.back().second;
}

}  // namespace hotlaunch::platform
