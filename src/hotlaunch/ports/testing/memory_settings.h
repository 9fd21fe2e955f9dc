#pragma once
// Stored settings in memory; counts saves so tests can see StorageSave reach the store.
#include <map>
#include <string>
#include <variant>

#include "hotlaunch/platform/settings.h"

namespace hotlaunch::platform::testing {

class MemorySettings : public Settings {
 public:
  int32_t GetInt(std::string_view key, int32_t defaultValue) override;
  void SetInt(std::string_view key, int32_t value) override;
  std::string GetString(std::string_view key, std::string_view defaultValue) override;
  void SetString(std::string_view key, std::string_view value) override;
  void Save() override { ++saves_; }
  int saves() const { return saves_; }

 private:
  std::map<std::string, std::variant<int32_t, std::string>, std::less<>> values_;
  int saves_ = 0;
};

}  // namespace hotlaunch::platform::testing
