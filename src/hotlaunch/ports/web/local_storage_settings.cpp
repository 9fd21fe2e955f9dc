/*
 * Keeps the settings in a map in memory and mirrors them to localStorage. The constructor fills
 * the map with one call into the page, and the getters then answer from it. The setters add the
 * kind tag and go through Put, which writes to storage and map alike. A refused write only sets a
 * flag there; Save tries every value again and throws if one is still refused.
 */
#include "hotlaunch/ports/web/local_storage_settings.h"

#include <emscripten.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

// clang-format off
EM_JS(char*, hotlaunch_storage_get, (const char* key), {
  let value = null;
  try { value = window.localStorage.getItem(UTF8ToString(key)); } catch (e) {}
  if (value === null) return 0;
  const size = lengthBytesUTF8(value) + 1;
  const out = _malloc(size);
  stringToUTF8(value, out, size);
  return out;
});
// Every key under `prefix`, as "key\0value\0…" (the first reach of localStorage is slow:
// it is done once, when the settings are made).
EM_JS(char*, hotlaunch_storage_all, (const char* prefixText), {
  const prefix = UTF8ToString(prefixText);
  const nul = String.fromCharCode(0);
  let text = "";
  try {
    const storage = window.localStorage;
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null && key.startsWith(prefix))
        text += key.slice(prefix.length) + nul + storage.getItem(key) + nul;
    }
  } catch (e) {}
  const size = lengthBytesUTF8(text) + 1;
  const out = _malloc(size);
  stringToUTF8(text, out, size);
  return out;
});
// setItem throws when the quota is full or storage is off; the catch turns that into a 0 for the
// C++ side.
EM_JS(int, hotlaunch_storage_set, (const char* key, const char* value), {
  try {
    window.localStorage.setItem(UTF8ToString(key), UTF8ToString(value));
    return 1;
  } catch (e) {
    return 0;
  }
});
// clang-format on

namespace hotlaunch::platform {

LocalStorageSettings::LocalStorageSettings(std::string identifier)
    : prefix_("hotlaunch:" + identifier + ":") {
  // With the identifier "demo", an item "hotlaunch:demo:volume" holding "i:7" arrives as "volume",
  // NUL, "i:7", NUL and a last NUL, 12 bytes in all. `at` moves 7 past the key, then 4 past the
  // value, onto the last NUL, which ends the loop.
  char* all = hotlaunch_storage_all(prefix_.c_str());
  // stringToUTF8 wrote the NULs between the fields too; the text ends at a double NUL.
  for (const char* at = all; *at;) {
    std::string key(at);
    at += key.size() + 1;
    std::string value(at);
    at += value.size() + 1;
    values_.insert_or_assign(std::move(key), std::move(value));
  }
  std::free(all);
  loaded_ = true;
}

std::string LocalStorageSettings::StorageKey(std::string_view key) const {
  return prefix_ + std::string(key);
}

const std::string* LocalStorageSettings::Stored(std::string_view key) {
  auto found = values_.find(key);
  if (found != values_.end()) return &found->second;
  if (loaded_) return nullptr;  // every stored key was read at the start
  char* value = hotlaunch_storage_get(StorageKey(key).c_str());
  if (!value) return nullptr;
  std::string text(value);
  std::free(value);
  return &values_.emplace(std::string(key), std::move(text)).first->second;
}

// The map takes the value even when the browser refuses it, so reads in this session still see it.
void LocalStorageSettings::Put(std::string_view key, std::string stored) {
  if (!hotlaunch_storage_set(StorageKey(key).c_str(), stored.c_str())) refused_ = true;
  values_.insert_or_assign(std::string(key), std::move(stored));
}

// The whole rest after "i:" must be a number that fits: "i:42" gives 42, while "i:4x", "i:" and
// "s:42" give the default.
int32_t LocalStorageSettings::GetInt(std::string_view key, int32_t defaultValue) {
  const std::string* stored = Stored(key);
  if (!stored || stored->rfind("i:", 0) != 0) return defaultValue;
  int32_t value = 0;
  const char* end = stored->data() + stored->size();
  auto [at, ec] = std::from_chars(stored->data() + 2, end, value);
  return ec == std::errc() && at == end ? value : defaultValue;
}

void LocalStorageSettings::SetInt(std::string_view key, int32_t value) {
  Put(key, "i:" + std::to_string(value));
}

std::string LocalStorageSettings::GetString(std::string_view key, std::string_view defaultValue) {
  const std::string* stored = Stored(key);
  if (!stored || stored->rfind("s:", 0) != 0) return std::string(defaultValue);
  return stored->substr(2);
}

void LocalStorageSettings::SetString(std::string_view key, std::string_view value) {
  Put(key, "s:" + std::string(value));
}

void LocalStorageSettings::Save() {
  // Cleared first, so a write refused earlier does not fail a Save that now gets everything
  // stored.
  refused_ = false;
  for (const auto& [key, stored] : values_)
    if (!hotlaunch_storage_set(StorageKey(key).c_str(), stored.c_str())) refused_ = true;
  if (refused_)
    throw std::runtime_error(
        "settings: the browser refused to store them (localStorage is full or turned off)");
}

}  // namespace hotlaunch::platform
