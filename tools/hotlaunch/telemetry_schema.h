#pragma once
// The tables of the telemetry database, created and brought up to date by serve and the
// release commands, in SQLite and PostgreSQL alike:
//   events          one row per signed report, with the release its device was answered
//   releases        what each release is; when and why it was halted
//   tracks          per channel and app version range: current release, candidate, share,
//                   halt rule
//   devices         the release each device was last answered with
//   device_release  per device and release: took it, starts that failed, rolled back
//   failed_starts   one row per start that did not reach the game
//   meta            the schema's version and the table's epoch (changed by every command,
//                   so that servers reload the table)
#include <cstdint>

#include "tools/hotlaunch/sql_connection.h"

namespace hotlaunch::tools {

constexpr int64_t kSchemaVersion = 2;

// 0: no telemetry tables; 1: the events table of earlier releases alone; else the version.
int64_t SchemaVersionOf(SqlConnection& db);

// Creates the tables or brings them to kSchemaVersion; SqlError when it cannot, or when the
// database is of a newer version than this program knows.
void MigrateSchema(SqlConnection& db);

// The release table's epoch (0 when the schema has none yet).
int64_t ReleaseEpoch(SqlConnection& db);

}  // namespace hotlaunch::tools
