/*
 * Gives parameterised tests readable names for the two stores and a database address for either
 * one.
 */
#include "support/stores.h"

#include <stdexcept>

#include "support/postgres.h"

namespace hotlaunch::testsupport {

void PrintTo(Store store, std::ostream* out) {
  *out << (store == Store::Sqlite ? "Sqlite" : "Postgres");
}

std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::Sqlite ? "Sqlite" : "Postgres";
}

std::string NewTelemetryDatabase(Store store, const std::filesystem::path& dir) {
  // Two calls with the same `dir` name the same SQLite file, while each successful PostgreSQL call
  // creates another database.
  if (store == Store::Sqlite) return (dir / "telemetry.sqlite").string();
  std::string why;
  std::string address = NewPostgresDatabase(why);
  if (address.empty()) throw std::runtime_error("no PostgreSQL for this test: " + why);
  return address;
}

}  // namespace hotlaunch::testsupport
