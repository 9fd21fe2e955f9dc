#pragma once
// Stored settings of the web build in the page's localStorage, under "hotlaunch:" and the
// app's identifier, so that two games on one origin keep theirs apart. Values carry their
// kind ("i:" or "s:"), so an integer and a text never share a key. Every Set writes
// through; Save writes everything again and says when the browser refused (a full quota or
// storage turned off), the values staying set in memory.
#include <map>
#include <string>
#include <variant>

#include "hotlaunch/platform/settings.h"

namespace hotlaunch::platform {

class LocalStorageSettings : public Settings {
 public:
  explicit LocalStorageSettings(std::string identifier);

  int32_t GetInt(std::string_view key, int32_t defaultValue) override;
  void SetInt(std::string_view key, int32_t value) override;
  std::string GetString(std::string_view key, std::string_view defaultValue) override;
  void SetString(std::string_view key, std::string_view value) override;
  void Save() override;

 private:
  std::string StorageKey(std::string_view key) const;
  // The stored text of `key` ("i:…" or "s:…"), as read when the settings were made.
  const std::string* Stored(std::string_view key);
  void Put(std::string_view key, std::string stored);

  std::string prefix_;
  std::map<std::string, std::string, std::less<>> values_;
  bool refused_ = false;
  bool loaded_ = false;  // every key under the prefix was read when the settings were made
};

}  // namespace hotlaunch::platform
