#include "tools/hotlaunch/telemetry_schema.h"

#include <string>

namespace hotlaunch::tools {

namespace {
bool HasTable(SqlConnection& db, const char* name) {
  const char* sql = db.dialect() == SqlConnection::Dialect::Sqlite
                        ? "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1"
                        : "SELECT 1 FROM information_schema.tables WHERE table_schema = "
                          "current_schema() AND table_name = $1";
  return !db.Query(sql, {std::string(name)}).empty();
}

// Tables and indexes of version 2 beside the events table.
constexpr const char* kReleaseTables =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BIGINT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS releases (id TEXT PRIMARY KEY, version TEXT NOT NULL, "
    "serial BIGINT NOT NULL DEFAULT 0, source TEXT NOT NULL DEFAULT '', registered_at BIGINT "
    "NOT NULL DEFAULT 0, halted_at BIGINT NOT NULL DEFAULT 0, halt_reason TEXT NOT NULL "
    "DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS tracks (channel TEXT NOT NULL, app_from TEXT NOT NULL, app_to "
    "TEXT NOT NULL, current_id TEXT NOT NULL DEFAULT '', candidate_id TEXT NOT NULL DEFAULT '', "
    "share_bp BIGINT NOT NULL DEFAULT 0, halt_share_bp BIGINT NOT NULL DEFAULT 0, halt_min "
    "BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (channel, app_from, app_to));"
    "CREATE TABLE IF NOT EXISTS devices (device_id TEXT PRIMARY KEY, channel TEXT NOT NULL, "
    "release_id TEXT NOT NULL, answered_at BIGINT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS device_release (release_id TEXT NOT NULL, device_id TEXT NOT "
    "NULL, channel TEXT NOT NULL, answered_at BIGINT NOT NULL, took BIGINT NOT NULL DEFAULT 0, "
    "pending BIGINT NOT NULL DEFAULT 0, failed_starts BIGINT NOT NULL DEFAULT 0, ok_starts "
    "BIGINT NOT NULL DEFAULT 0, rolled_back BIGINT NOT NULL DEFAULT 0, PRIMARY KEY "
    "(release_id, device_id));"
    "CREATE TABLE IF NOT EXISTS failed_starts (release_id TEXT NOT NULL, device_id TEXT NOT "
    "NULL, channel TEXT NOT NULL, at_text TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_by_step ON events (step_id, device_id);"
    "CREATE INDEX IF NOT EXISTS events_by_release ON events (release_id, channel, step_id, "
    "device_id);"
    "CREATE INDEX IF NOT EXISTS events_by_time ON events (received_at);"
    "CREATE INDEX IF NOT EXISTS failed_starts_by_release ON failed_starts (release_id, "
    "channel, at_text);"
    "INSERT INTO meta (key, value) VALUES ('epoch', 1) ON CONFLICT (key) DO NOTHING;";
}  // namespace

int64_t SchemaVersionOf(SqlConnection& db) {
  if (HasTable(db, "meta")) {
    std::vector<SqlRow> rows = db.Query("SELECT value FROM meta WHERE key = 'schema'");
    if (!rows.empty()) return rows[0].Int(0);
  }
  return HasTable(db, "events") ? 1 : 0;
}

void MigrateSchema(SqlConnection& db) {
  const int64_t version = SchemaVersionOf(db);
  if (version > kSchemaVersion)
    throw SqlError("telemetry database " + db.Name() + " is of schema version " +
                   std::to_string(version) + ", newer than this hotlaunch knows (" +
                   std::to_string(kSchemaVersion) + ")");
  if (version == kSchemaVersion) return;
  const bool sqlite = db.dialect() == SqlConnection::Dialect::Sqlite;
  // Servers that start together migrate one after the other: the lock holds until commit,
  // and every statement after it finds what the one before made.
  std::string script =
      sqlite ? "BEGIN IMMEDIATE;" : "BEGIN;SELECT pg_advisory_xact_lock(7274110025);";
  if (version == 0)
    script += std::string("CREATE TABLE IF NOT EXISTS events (id ") +
              (sqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY") +
              ", step_id BIGINT NOT NULL, device_id TEXT, channel TEXT, received_at TEXT NOT "
              "NULL, raw_json TEXT NOT NULL, release_id TEXT);";
  else  // the events table of version 1: the release its device was answered comes beside
    script += "ALTER TABLE events ADD COLUMN release_id TEXT;";
  script += kReleaseTables;
  script += "INSERT INTO meta (key, value) VALUES ('schema', " + std::to_string(kSchemaVersion) +
            ") ON CONFLICT (key) DO UPDATE SET value = excluded.value;COMMIT;";
  try {
    db.Script(script);
  } catch (const SqlError&) {
    try {
      db.Script("ROLLBACK");
    } catch (const SqlError&) {
    }
    // Another server may have migrated it meanwhile.
    if (SchemaVersionOf(db) == kSchemaVersion) return;
    throw;
  }
}

int64_t ReleaseEpoch(SqlConnection& db) {
  std::vector<SqlRow> rows = db.Query("SELECT value FROM meta WHERE key = 'epoch'");
  return rows.empty() ? 0 : rows[0].Int(0);
}

}  // namespace hotlaunch::tools
