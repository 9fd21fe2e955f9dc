// The PostgreSQL side of SqlConnection, through libpq. Parameters go into the text as
// literals escaped by libpq, so that a batch of statements is one round trip: a flood of
// reports costs one message to the database per batch, not one per report.
#include <libpq-fe.h>

#include <cstdio>

#include "tools/hotlaunch/sql_connection.h"

namespace hotlaunch::tools {

namespace {

class PostgresConnection : public SqlConnection {
 public:
  explicit PostgresConnection(const std::string& address)
      : name_(SafeAddress(address)), conn_(PQconnectdb(address.c_str())) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      std::string why = conn_ ? PQerrorMessage(conn_) : "out of memory";
      PQfinish(conn_);
      conn_ = nullptr;
      throw SqlError("telemetry database " + name_ + ": " + OneLine(why.c_str()));
    }
    // Notices (a table that exists already) are not the server's business to print.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~PostgresConnection() override { PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::Postgres; }
  std::string Name() const override { return name_; }

  std::vector<SqlRow> Query(std::string_view sql, const SqlParams& params) override {
    return Send(Inline(sql, params));
  }

  std::vector<SqlRow> Batch(const std::vector<SqlStatement>& statements) override {
    std::string text = "BEGIN;";
    for (const SqlStatement& s : statements) text += Inline(s.sql, s.params) + ";";
    text += "COMMIT;";
    try {
      return Send(text);
    } catch (const SqlError&) {
      PQclear(PQexec(conn_, "ROLLBACK"));
      throw;
    }
  }

  void Script(std::string_view sql) override { Send(std::string(sql)); }

 private:
  // libpq's messages run over several lines (a hint indented below the error): one line
  // of a message, its lines joined by "; ".
  static std::string OneLine(const char* message) {
    std::string text, line;
    auto flush = [&] {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
      line.clear();
    };
    for (const char* c = message ? message : ""; *c; ++c) {
      if (*c == '\n' || *c == '\r')
        flush();
      else if (!line.empty() || (*c != ' ' && *c != '\t'))
        line += *c;
    }
    flush();
    return text;
  }
  // What the server said of a failed statement: its primary message, without the
  // statement quoted below it.
  static std::string ResultError(const PGresult* result) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    return primary && *primary ? OneLine(primary) : OneLine(PQresultErrorMessage(result));
  }

  std::string Literal(const SqlParam& p) {
    if (const auto* n = std::get_if<int64_t>(&p)) return std::to_string(*n);
    if (const auto* d = std::get_if<double>(&p)) {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", *d);
      return text;
    }
    if (const auto* s = std::get_if<std::string>(&p)) {
      char* quoted = PQescapeLiteral(conn_, s->data(), s->size());
      if (!quoted)
        throw SqlError("telemetry database " + name_ + ": " + OneLine(PQerrorMessage(conn_)));
      std::string out = quoted;
      PQfreemem(quoted);
      return out;
    }
    return "NULL";
  }

  // $1, $2, … replaced by the parameters' literals (no statement here holds a "$" of its
  // own).
  std::string Inline(std::string_view sql, const SqlParams& params) {
    std::string out;
    for (size_t i = 0; i < sql.size(); ++i) {
      if (sql[i] != '$' || i + 1 >= sql.size() || sql[i + 1] < '0' || sql[i + 1] > '9') {
        out += sql[i];
        continue;
      }
      size_t j = i + 1, n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
      if (n == 0 || n > params.size())
        throw SqlError("telemetry database " + name_ + ": a statement names parameter $" +
                       std::to_string(n) + " of " + std::to_string(params.size()));
      out += Literal(params[n - 1]);
      i = j - 1;
    }
    return out;
  }

  // Sends one text of statements; the rows of each, in order.
  std::vector<SqlRow> Send(const std::string& text) {
    if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);  // the server restarted
    if (!PQsendQuery(conn_, text.c_str()))
      throw SqlError("telemetry database " + name_ + ": " + OneLine(PQerrorMessage(conn_)));
    std::vector<SqlRow> rows;
    std::string error;
    while (PGresult* result = PQgetResult(conn_)) {
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_TUPLES_OK) {
        const int n = PQntuples(result), columns = PQnfields(result);
        for (int r = 0; r < n; ++r) {
          SqlRow row;
          for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(result, r, c))
              row.values.emplace_back();
            else
              row.values.emplace_back(std::string(PQgetvalue(result, r, c),
                                                  static_cast<size_t>(PQgetlength(result, r, c))));
          }
          rows.push_back(std::move(row));
        }
      } else if (status != PGRES_COMMAND_OK && error.empty()) {
        error = ResultError(result);
      }
      PQclear(result);
    }
    if (!error.empty()) throw SqlError("telemetry database " + name_ + ": " + error);
    return rows;
  }

  std::string name_;
  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& address) {
  return std::make_unique<PostgresConnection>(address);
}

}  // namespace hotlaunch::tools
