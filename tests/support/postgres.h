#pragma once
// A PostgreSQL server of the tests' own, in a temporary folder, reached over a Unix socket
// in that folder only (no TCP port). The ctest fixture starts one per test run and names
// its folder in HOTLAUNCH_TEST_POSTGRES; a test binary run by hand starts its own, once.
#include <string>

namespace hotlaunch::testsupport {

// The address of a new, empty database on the shared server ("postgresql:///NAME?host=…"),
// or "" with `why` set when no server can be had (PostgreSQL is not installed).
std::string NewPostgresDatabase(std::string& why);

// Starts a server whose data and socket live in `folder` (created); false and `why` when
// it cannot. Stop ends it. The tests' server does not flush its writes to the disk (fsync
// off: a test's database does not outlive a crash); a `durable` one does, as a production
// server does, for the load benchmark.
bool StartPostgres(const std::string& folder, std::string& why, bool durable = false);
void StopPostgres(const std::string& folder);

}  // namespace hotlaunch::testsupport
