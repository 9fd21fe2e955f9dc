#pragma once
// The telemetry and release tests run on both stores of `hotlaunch serve`: a suite's tests
// take the store as their parameter and are instantiated once for SQLite and once for
// PostgreSQL (HOTLAUNCH_ON_BOTH_STORES). ctest gives the PostgreSQL ones the run's own
// server, started once for the run (tests/support/postgres.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace hotlaunch::testsupport {

enum class Store { Sqlite, Postgres };

void PrintTo(Store store, std::ostream* out);
std::string StoreName(const ::testing::TestParamInfo<Store>& info);

// A new, empty telemetry database: a SQLite file in `dir` (not created yet), or a database
// of its own on the run's PostgreSQL server ("postgresql:///NAME?host=…"). Throws
// std::runtime_error saying why when PostgreSQL cannot be had, which fails the test.
std::string NewTelemetryDatabase(Store store, const std::filesystem::path& dir);

}  // namespace hotlaunch::testsupport

#define HOTLAUNCH_ON_BOTH_STORES(suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Store, suite,                                                 \
                           ::testing::Values(::hotlaunch::testsupport::Store::Sqlite,    \
                                             ::hotlaunch::testsupport::Store::Postgres), \
                           ::hotlaunch::testsupport::StoreName)
