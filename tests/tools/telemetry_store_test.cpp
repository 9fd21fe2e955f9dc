// The telemetry store of `hotlaunch serve` on each of its databases: reports from many
// clients at once each one row, servers that start together on one new database and share
// its cap, a database of a newer schema refused, and (PostgreSQL) connections the server
// cut.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"
#include "support/stores.h"
#include "tools/hotlaunch/telemetry_schema.h"
#include "tools/hotlaunch/telemetry_store.h"

namespace hotlaunch {
namespace {

using testsupport::Store;
using tools::TelemetryStore;

tools::TelemetryEvent Event(int64_t step, const std::string& device) {
  return {step, device, "pc", "2024-05-01T12:00:00Z",
          R"({"function_id":)" + std::to_string(step) + "}"};
}

class TelemetryStoreTest : public ::testing::TestWithParam<Store> {
 protected:
  platform::testing::TempDir dir;
  std::string db = testsupport::NewTelemetryDatabase(GetParam(), dir.path());
};

// Each report answered as stored is a row, and no row is there twice, when many clients
// send at once (their reports share the writer's transactions).
TEST_P(TelemetryStoreTest, ReportsFromManyClientsAtOnceAreEachOneRow) {
  constexpr int kClients = 16, kEach = 150;
  std::atomic<int> stored{0}, refused{0};
  {
    TelemetryStore store(db, TelemetryStore::kDefaultMaxEvents);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          std::string why;
          const auto outcome = store.Add(
              Event(10000 + i % 3 * 100, "d" + std::to_string(c) + "-" + std::to_string(i)), why);
          (outcome == TelemetryStore::Outcome::Stored ? stored : refused)++;
        }
      });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(store.Events(), stored.load());
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(stored.load(), kClients * kEach);
  auto connection = tools::OpenDatabase(db, true);
  std::set<std::string> devices;
  for (const tools::SqlRow& row : connection->Query("SELECT device_id FROM events"))
    devices.insert(row.Text(0));
  EXPECT_EQ(devices.size(), static_cast<size_t>(kClients * kEach));
  EXPECT_EQ(connection->Query("SELECT COUNT(*) FROM events")[0].Int(0), kClients * kEach);
  // A store opened again counts what the table holds, for its cap.
  TelemetryStore again(db, TelemetryStore::kDefaultMaxEvents);
  EXPECT_EQ(again.Events(), kClients * kEach);
}

// Servers started together on a new database: one creates the tables, the others find
// them; none fails.
TEST_P(TelemetryStoreTest, ServersStartingTogetherOnANewDatabaseCreateItsTablesOnce) {
  constexpr int kServers = 6;
  std::vector<std::string> failures(kServers);
  std::vector<std::thread> servers;
  for (int i = 0; i < kServers; ++i)
    servers.emplace_back([&, i] {
      try {
        TelemetryStore store(db, TelemetryStore::kDefaultMaxEvents);
        std::string why;
        if (store.Add(Event(10000, "s" + std::to_string(i)), why) !=
            TelemetryStore::Outcome::Stored)
          failures[i] = why;
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  for (std::thread& t : servers) t.join();
  for (int i = 0; i < kServers; ++i) EXPECT_EQ(failures[i], "") << "server " << i;
  auto connection = tools::OpenDatabase(db, true);
  EXPECT_EQ(tools::SchemaVersionOf(*connection), tools::kSchemaVersion);
  EXPECT_EQ(connection->Query("SELECT COUNT(*) FROM events")[0].Int(0), kServers);
  EXPECT_EQ(connection->Query("SELECT COUNT(*) FROM meta WHERE key = 'epoch'")[0].Int(0), 1);
}

// Two servers on one database share its cap: each counts the rows the other stored
// since it started.
TEST_P(TelemetryStoreTest, ServersOnOneDatabaseShareItsCap) {
  constexpr int64_t kCap = 10;
  TelemetryStore first(db, kCap), second(db, kCap);
  std::string why;
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(first.Add(Event(10000, "first-" + std::to_string(i)), why),
              TelemetryStore::Outcome::Stored)
        << why;
  int stored = 0;
  for (int i = 0; i < 10; ++i)
    if (second.Add(Event(10000, "second-" + std::to_string(i)), why) ==
        TelemetryStore::Outcome::Stored)
      ++stored;
  EXPECT_EQ(stored, 4);
  EXPECT_EQ(why, "the telemetry table is full (10 events, --max-events); nothing more is stored");
  EXPECT_EQ(first.Add(Event(10000, "first-late"), why), TelemetryStore::Outcome::Stored)
      << "it learns of the other's rows with its next batch";
  EXPECT_EQ(first.Add(Event(10000, "first-later"), why), TelemetryStore::Outcome::Full);
  EXPECT_EQ(tools::OpenDatabase(db, true)->Query("SELECT COUNT(*) FROM events")[0].Int(0),
            kCap + 1);
}

TEST_P(TelemetryStoreTest, ADatabaseOfANewerSchemaIsRefusedAndLeftAsItIs) {
  { TelemetryStore store(db, TelemetryStore::kDefaultMaxEvents); }
  tools::OpenDatabase(db, false)->Script("UPDATE meta SET value = 99 WHERE key = 'schema'");
  try {
    TelemetryStore store(db, TelemetryStore::kDefaultMaxEvents);
    ADD_FAILURE() << "a database of schema 99 was opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("is of schema version 99, newer than this hotlaunch "
                                         "knows (" +
                                         std::to_string(tools::kSchemaVersion) + ")"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(tools::SchemaVersionOf(*tools::OpenDatabase(db, true)), 99);
}

HOTLAUNCH_ON_BOTH_STORES(TelemetryStoreTest);

// A telemetry file of the first releases, the events table alone: read as it is by the
// report, brought up to date by serve with its rows kept.
TEST(TelemetrySchemaTest, AFileOfTheEventsTableAloneIsBroughtUpToDateWithItsRows) {
  platform::testing::TempDir dir;
  const std::string file = (dir.path() / "old.sqlite").string();
  auto made = testsupport::RunCommand(
      "sqlite3 " + testsupport::ShellQuote(file) +
      " 'CREATE TABLE events (id INTEGER PRIMARY KEY, step_id INTEGER NOT NULL, device_id TEXT, "
      "channel TEXT, received_at TEXT NOT NULL, raw_json TEXT NOT NULL); INSERT INTO events "
      "(step_id, device_id, channel, received_at, raw_json) VALUES (10000, \"old-1\", \"pc\", "
      "\"2024-01-01T00:00:00Z\", \"{}\"), (20400, \"old-1\", \"pc\", \"2024-01-01T00:00:01Z\", "
      "\"{}\")'");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  {
    auto before = tools::OpenDatabase(file, true);
    EXPECT_EQ(tools::SchemaVersionOf(*before), 1);
    const tools::FunnelReport report = TelemetryStore::ReadReport(*before, {});
    ASSERT_EQ(report.rows.size(), 2u);
    EXPECT_TRUE(report.byRelease.empty());
    tools::FunnelFilter byRelease;
    byRelease.release = "r1";
    EXPECT_THROW(TelemetryStore::ReadReport(*before, byRelease), tools::SqlError);
  }
  {
    TelemetryStore store(file, TelemetryStore::kDefaultMaxEvents);
    EXPECT_EQ(store.Events(), 2);
    std::string why;
    EXPECT_EQ(store.Add(Event(10000, "new-1"), why), TelemetryStore::Outcome::Stored) << why;
  }
  auto after = tools::OpenDatabase(file, true);
  EXPECT_EQ(tools::SchemaVersionOf(*after), tools::kSchemaVersion);
  const std::vector<tools::SqlRow> rows =
      after->Query("SELECT device_id, release_id FROM events ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Text(0), "old-1");
  EXPECT_TRUE(rows[0].IsNull(1));
  EXPECT_EQ(rows[2].Text(0), "new-1");
}

// PostgreSQL alone: connections the database server cut (a restart, a pooler's idle
// limit) are opened again; what was in flight is answered as failed, never as stored.
class PostgresStoreTest : public TelemetryStoreTest {};

TEST_P(PostgresStoreTest, ConnectionsTheServerCutAreOpenedAgain) {
  TelemetryStore store(db, TelemetryStore::kDefaultMaxEvents);
  std::string why;
  ASSERT_EQ(store.Add(Event(10000, "before"), why), TelemetryStore::Outcome::Stored) << why;
  {
    auto admin = tools::OpenDatabase(db, false);
    const auto cut = admin->Query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid()");
    ASSERT_GE(cut.size(), 1u);
  }
  int failed = 0;
  bool storedAgain = false;
  for (int attempt = 0; attempt < 5 && !storedAgain; ++attempt) {
    const auto outcome = store.Add(Event(10000, "after-" + std::to_string(attempt)), why);
    storedAgain = outcome == TelemetryStore::Outcome::Stored;
    if (!storedAgain) {
      ++failed;
      EXPECT_EQ(outcome, TelemetryStore::Outcome::Failed);
      EXPECT_NE(why.find("cannot store: telemetry database"), std::string::npos) << why;
    }
  }
  EXPECT_TRUE(storedAgain);
  EXPECT_LE(failed, 1) << "one batch at most meets the cut connection";
  auto connection = tools::OpenDatabase(db, true);
  EXPECT_EQ(connection->Query("SELECT COUNT(*) FROM events")[0].Int(0), 2)
      << "the failed report is not stored";
}

INSTANTIATE_TEST_SUITE_P(Store, PostgresStoreTest, ::testing::Values(testsupport::Store::Postgres),
                         testsupport::StoreName);

}  // namespace
}  // namespace hotlaunch
