#pragma once
// Stored settings in a SQLite file. Values are read once at open and kept in memory;
// Save writes the changed ones in one transaction, so a crash leaves the file as it was
// at the last Save. A file that is not a sound settings database is never replaced: the
// constructor throws SettingsError naming it. Another process's lock is waited out for a
// short while (kLockWaitMilliseconds) when opening and when saving.
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include "hotlaunch/platform/settings.h"

struct sqlite3;

namespace hotlaunch::platform {

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SqliteSettings : public Settings {
 public:
  // How long opening and saving wait for another process's lock on the file before they
  // give up with a SettingsError that says the file is locked.
  static constexpr int kLockWaitMilliseconds = 2000;

  explicit SqliteSettings(std::string path, int lockWaitMilliseconds = kLockWaitMilliseconds);
  ~SqliteSettings() override;
  SqliteSettings(const SqliteSettings&) = delete;
  SqliteSettings& operator=(const SqliteSettings&) = delete;

  int32_t GetInt(std::string_view key, int32_t defaultValue) override;
  void SetInt(std::string_view key, int32_t value) override;
  std::string GetString(std::string_view key, std::string_view defaultValue) override;
  void SetString(std::string_view key, std::string_view value) override;
  void Save() override;

  const std::string& path() const { return path_; }

 private:
  using Value = std::variant<int32_t, std::string>;
  void Exec(const char* sql);
  // Throws SettingsError for `rc`: a lock says so, anything else names `what`.
  [[noreturn]] void Fail(const std::string& what, int rc);
  void Open();
  void Load();

  std::string path_;
  int lockWaitMilliseconds_;
  sqlite3* db_ = nullptr;
  std::map<std::string, Value, std::less<>> values_;
  std::set<std::string, std::less<>> dirty_;
};

}  // namespace hotlaunch::platform
