#pragma once
// Stored settings: a small key-value store of 32-bit integers and texts that survives
// restarts of the app. An integer and a text never share a key: reading a key as the
// other kind yields the default.
#include <cstdint>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

class Settings {
 public:
  virtual ~Settings() = default;
  virtual int32_t GetInt(std::string_view key, int32_t defaultValue) = 0;
  virtual void SetInt(std::string_view key, int32_t value) = 0;
  virtual std::string GetString(std::string_view key, std::string_view defaultValue) = 0;
  virtual void SetString(std::string_view key, std::string_view value) = 0;
  // Makes every earlier Set durable. Throws std::runtime_error when the store cannot be
  // written; the values stay set in memory then.
  virtual void Save() = 0;
};

}  // namespace hotlaunch::platform
