/*
 * Puts an in-memory map in front of a SQLite table. The constructor opens the file, has SQLite
 * check it, creates the table if needed and loads its rows; from then on getters and setters touch
 * memory alone. A setter also marks its key dirty, and Save writes just the dirty keys. A checked
 * result code that signals failure goes to Fail, which turns it into a SettingsError. No mutex
 * guards the map, so threads that share an object must take turns.
 */
#include "hotlaunch/ports/desktop/sqlite_settings.h"

#include <sqlite3.h>

namespace hotlaunch::platform {

namespace {
// Both numbers are stored in the file's kind column, so changing them would misread existing
// files.
constexpr int kIntKind = 0;
constexpr int kTextKind = 1;

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};
}  // namespace

SqliteSettings::SqliteSettings(std::string path, int lockWaitMilliseconds)
    : path_(std::move(path)), lockWaitMilliseconds_(lockWaitMilliseconds) {
  try {
    Open();
  } catch (...) {
    sqlite3_close(db_);  // the destructor does not run for a half-built object
    throw;
  }
}

void SqliteSettings::Open() {
  if (int rc =
          sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
      rc != SQLITE_OK)
    Fail("cannot open", rc);
  // A lock of another process is waited out for a while, on every statement.
  sqlite3_busy_timeout(db_, lockWaitMilliseconds_);
  {
    // The open call may succeed on a file that is no database; this check is what first reads it.
    // The inner scope finalizes the statement, ending its read before the table is created.
    Statement check;
    if (int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check.stmt, nullptr);
        rc != SQLITE_OK)
      Fail("not a settings database", rc);
    if (int rc = sqlite3_step(check.stmt); rc != SQLITE_ROW) Fail("not a settings database", rc);
    auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.stmt, 0));
    if (!verdict || std::string_view(verdict) != "ok")
      throw SettingsError("settings database " + path_ +
                          " is damaged: " + (verdict ? verdict : "no verdict"));
  }
  Exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, kind INTEGER NOT NULL, value)");
  Load();
}

SqliteSettings::~SqliteSettings() {
  // SQLite refuses to close while statements are open; here each one is local to a method and
  // already finalized. Unsaved changes are dropped.
  sqlite3_close(db_);
}

void SqliteSettings::Fail(const std::string& what, int rc) {
  // The low byte is the primary code: extended code 517 (busy snapshot) & 0xFF gives 5,
  // SQLITE_BUSY.
  const int primary = rc & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    throw SettingsError("settings database " + path_ + " is locked by another process (waited " +
                        std::to_string(lockWaitMilliseconds_) + " ms)");
  std::string detail = db_ ? sqlite3_errmsg(db_) : "out of memory";
  throw SettingsError("settings database " + path_ + ": " + what + ": " + detail);
}

void SqliteSettings::Exec(const char* sql) {
  if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) Fail(sql, rc);
}

void SqliteSettings::Load() {
  Statement select;
  if (int rc = sqlite3_prepare_v2(db_, "SELECT key, kind, value FROM settings", -1, &select.stmt,
                                  nullptr);
      rc != SQLITE_OK)
    Fail("cannot read", rc);
  int rc;
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    auto* key = reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 0));
    // SQLite lets a TEXT PRIMARY KEY column hold NULL.
    if (!key) continue;
    if (sqlite3_column_int(select.stmt, 1) == kIntKind) {
      values_[key] = static_cast<int32_t>(sqlite3_column_int(select.stmt, 2));
    } else {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 2));
      // Asked for after the text, so it counts the UTF-8 bytes; a NULL value gives size 0 and an
      // empty string.
      int size = sqlite3_column_bytes(select.stmt, 2);
      values_[key] = std::string(text ? text : "", static_cast<size_t>(size));
    }
  }
  if (rc != SQLITE_DONE) Fail("cannot read", rc);
}

int32_t SqliteSettings::GetInt(std::string_view key, int32_t defaultValue) {
  auto it = values_.find(key);
  if (it == values_.end()) return defaultValue;
  // A value stored as the other type counts as missing; nothing is converted.
  auto* v = std::get_if<int32_t>(&it->second);
  return v ? *v : defaultValue;
}

std::string SqliteSettings::GetString(std::string_view key, std::string_view defaultValue) {
  auto it = values_.find(key);
  if (it == values_.end()) return std::string(defaultValue);
  auto* v = std::get_if<std::string>(&it->second);
  return v ? *v : std::string(defaultValue);
}

void SqliteSettings::SetInt(std::string_view key, int32_t value) {
  // The value goes in before the key turns dirty, because Save looks up every dirty key with at().
  values_.insert_or_assign(std::string(key), value);
  dirty_.emplace(key);
}

void SqliteSettings::SetString(std::string_view key, std::string_view value) {
  values_.insert_or_assign(std::string(key), std::string(value));
  dirty_.emplace(key);
}

void SqliteSettings::Save() {
  if (dirty_.empty()) return;
  // Takes the write lock up front, so waiting for another process happens here, before any row is
  // written.
  Exec("BEGIN IMMEDIATE");
  try {
    Statement upsert;
    if (int rc = sqlite3_prepare_v2(
            db_, "INSERT OR REPLACE INTO settings (key, kind, value) VALUES (?, ?, ?)", -1,
            &upsert.stmt, nullptr);
        rc != SQLITE_OK)
      Fail("cannot write", rc);
    for (const std::string& key : dirty_) {
      const Value& v = values_.at(key);
      // A stepped statement must be reset before it takes new bindings. SQLITE_STATIC makes no
      // copy: the bytes stay put in dirty_ and values_ during the loop.
      sqlite3_reset(upsert.stmt);
      sqlite3_bind_text(upsert.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      if (auto* i = std::get_if<int32_t>(&v)) {
        sqlite3_bind_int(upsert.stmt, 2, kIntKind);
        sqlite3_bind_int(upsert.stmt, 3, *i);
      } else {
        const auto& s = std::get<std::string>(v);
        sqlite3_bind_int(upsert.stmt, 2, kTextKind);
        sqlite3_bind_text(upsert.stmt, 3, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
      }
      if (int rc = sqlite3_step(upsert.stmt); rc != SQLITE_DONE) Fail("cannot write", rc);
    }
    Exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // Reached only after COMMIT, so a failed Save keeps its keys for the next one.
  dirty_.clear();
}

}  // namespace hotlaunch::platform
