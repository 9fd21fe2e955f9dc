// postgres_fixture start|stop FOLDER: the test run's PostgreSQL server (a ctest fixture).
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/postgres.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: postgres_fixture start|stop FOLDER\n");
    return 2;
  }
  const std::string command = argv[1], folder = argv[2];
  if (command == "stop") {
    hotlaunch::testsupport::StopPostgres(folder);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
  }
  hotlaunch::testsupport::StopPostgres(folder);  // one left by an interrupted run
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::string why;
  if (!hotlaunch::testsupport::StartPostgres(folder, why)) {
    std::fprintf(stderr, "postgres_fixture: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
