// The SQLite side of SqlConnection: prepared statements kept by their text, so a batch of
// reports parses its two or three statements once.
#include <sqlite3.h>

#include <cstdlib>
#include <map>

#include "tools/hotlaunch/sql_connection.h"

namespace hotlaunch::tools {

int64_t SqlRow::Int(size_t i) const {
  return values.at(i) ? std::strtoll(values[i]->c_str(), nullptr, 10) : 0;
}

double SqlRow::Real(size_t i) const {
  return values.at(i) ? std::strtod(values[i]->c_str(), nullptr) : 0.0;
}

bool IsPostgresAddress(std::string_view address) {
  return address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0;
}

std::string SafeAddress(std::string_view address) {
  std::string text(address);
  if (!IsPostgresAddress(text)) return text;
  // scheme://user:password@host… → scheme://user@host…
  size_t start = text.find("://") + 3;
  size_t at = text.find('@', start);
  size_t colon = text.find(':', start);
  if (at != std::string::npos && colon != std::string::npos && colon < at)
    text.erase(colon, at - colon);
  for (const char* key : {"password="}) {
    size_t p = text.find(key);
    if (p == std::string::npos) continue;
    size_t end = text.find('&', p);
    text.replace(p, (end == std::string::npos ? text.size() : end) - p, "password=…");
  }
  return text;
}

namespace {

class SqliteConnection : public SqlConnection {
 public:
  SqliteConnection(const std::string& file, bool readOnly) : file_(file) {
    const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw SqlError("telemetry database " + file + ": " + why);
    }
    sqlite3_busy_timeout(db_, 2000);
  }
  ~SqliteConnection() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  Dialect dialect() const override { return Dialect::Sqlite; }
  std::string Name() const override { return file_; }

  std::vector<SqlRow> Query(std::string_view sql, const SqlParams& params) override {
    sqlite3_stmt* stmt = Prepare(sql);
    std::vector<SqlRow> rows;
    Run(stmt, params, rows);
    return rows;
  }

  std::vector<SqlRow> Batch(const std::vector<SqlStatement>& statements) override {
    Script("BEGIN IMMEDIATE");
    std::vector<SqlRow> rows;
    try {
      for (const SqlStatement& s : statements) Run(Prepare(s.sql), s.params, rows);
      Script("COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return rows;
  }

  void Script(std::string_view sql) override {
    std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string why = message ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      throw SqlError("telemetry database " + file_ + ": " + why);
    }
  }

 private:
  sqlite3_stmt* Prepare(std::string_view sql) {
    std::string key(sql);
    auto found = statements_.find(key);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, key.c_str(), static_cast<int>(key.size()), &stmt, nullptr) !=
        SQLITE_OK)
      throw SqlError("telemetry database " + file_ + ": " + sqlite3_errmsg(db_));
    statements_.emplace(std::move(key), stmt);
    return stmt;
  }

  void Run(sqlite3_stmt* stmt, const SqlParams& params, std::vector<SqlRow>& rows) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = sqlite3_bind_parameter_index(stmt, ("$" + std::to_string(i + 1)).c_str());
      if (at == 0) continue;  // a parameter the statement does not use
      const SqlParam& p = params[i];
      if (const auto* n = std::get_if<int64_t>(&p))
        sqlite3_bind_int64(stmt, at, *n);
      else if (const auto* d = std::get_if<double>(&p))
        sqlite3_bind_double(stmt, at, *d);
      else if (const auto* s = std::get_if<std::string>(&p))
        sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(stmt, at);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      SqlRow row;
      const int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.values.emplace_back();
          continue;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.values.emplace_back(
            std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      std::string why = sqlite3_errmsg(db_);
      sqlite3_reset(stmt);
      throw SqlError("telemetry database " + file_ + ": " + why);
    }
    sqlite3_reset(stmt);
  }

  std::string file_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& file, bool readOnly) {
  return std::make_unique<SqliteConnection>(file, readOnly);
}

}  // namespace hotlaunch::tools
