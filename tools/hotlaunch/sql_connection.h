#pragma once
// One connection to the telemetry database, SQLite or PostgreSQL, behind one small
// interface, so that the telemetry store and the release table are written once. Every
// statement uses the placeholders $1, $2, … (both databases read them) and SQL that both
// speak: upserts with ON CONFLICT, RETURNING, BIGINT and TEXT columns.
//
// A connection is used by one thread at a time; SqlError names the database and what it
// said.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hotlaunch::tools {

class SqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SqlParam = std::variant<std::nullptr_t, int64_t, double, std::string>;
using SqlParams = std::vector<SqlParam>;

struct SqlRow {
  std::vector<std::optional<std::string>> values;
  bool IsNull(size_t i) const { return !values.at(i); }
  std::string Text(size_t i) const { return values.at(i).value_or(""); }
  int64_t Int(size_t i) const;  // 0 for null
  double Real(size_t i) const;  // 0 for null
};

// A statement and its parameters, for a batch run in one transaction.
struct SqlStatement {
  std::string sql;
  SqlParams params;
};

class SqlConnection {
 public:
  enum class Dialect { Sqlite, Postgres };
  virtual ~SqlConnection() = default;
  virtual Dialect dialect() const = 0;
  // What the database is, for messages: the file, or the server without its password.
  virtual std::string Name() const = 0;
  virtual std::vector<SqlRow> Query(std::string_view sql, const SqlParams& params = {}) = 0;
  // Runs every statement in one transaction: all of them take effect, or none (SqlError).
  // The rows of the statements that return some, one after the other.
  virtual std::vector<SqlRow> Batch(const std::vector<SqlStatement>& statements) = 0;
  // Statements without parameters, separated by ";" (the schema).
  virtual void Script(std::string_view sql) = 0;
};

// SQLite: `file` is created when missing unless `readOnly`.
std::unique_ptr<SqlConnection> OpenSqlite(const std::string& file, bool readOnly);

// PostgreSQL at a "postgresql://…" address (libpq's own form: user, host or socket folder,
// port, database, options).
std::unique_ptr<SqlConnection> OpenPostgres(const std::string& address);

// A database address: "postgresql://…" or "postgres://…" is a PostgreSQL server; anything
// else is a SQLite file.
bool IsPostgresAddress(std::string_view address);

// The address without a password, for messages.
std::string SafeAddress(std::string_view address);

}  // namespace hotlaunch::tools
