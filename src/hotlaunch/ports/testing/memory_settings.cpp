/*
 * Keeps ints and strings in one map, so both kinds share their keys and the last write decides a
 * key's type.
 */
#include "hotlaunch/ports/testing/memory_settings.h"

namespace hotlaunch::platform::testing {

int32_t MemorySettings::GetInt(std::string_view key, int32_t defaultValue) {
  auto it = values_.find(key);
  // get_if gives null for the other type: after SetString("a", "5"), GetInt("a", 7) returns 7.
  auto* v = it == values_.end() ? nullptr : std::get_if<int32_t>(&it->second);
  return v ? *v : defaultValue;
}

void MemorySettings::SetInt(std::string_view key, int32_t value) {
  values_.insert_or_assign(std::string(key), value);
}

std::string MemorySettings::GetString(std::string_view key, std::string_view defaultValue) {
  auto it = values_.find(key);
  auto* v = it == values_.end() ? nullptr : std::get_if<std::string>(&it->second);
  return v ? *v : std::string(defaultValue);
}

void MemorySettings::SetString(std::string_view key, std::string_view value) {
  values_.insert_or_assign(std::string(key), std::string(value));
}

}  // namespace hotlaunch::platform::testing
