/*
 * Runs PostgreSQL's own command-line tools through the shell to create, start and stop a private
 * server, and creates a database on it for a test. A database request uses the server whose folder
 * the environment names; without one, it starts a server on first use and keeps it in a static
 * object that ends it at process exit. Starting runs initdb, then pg_ctl, so the folder must hold
 * no earlier data. Failures of the tools come back as text in `why`.
 */
#include "support/postgres.h"

#include <unistd.h>

#include <glob.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "support/process.h"
#include "tools/hotlaunch/sql_connection.h"

namespace hotlaunch::testsupport {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPort = "5432";  // names the socket file in the folder; no TCP

std::string BinaryFolder() {
  glob_t found{};
  std::string folder;
  // glob sorts its matches, so with 15 and 16 installed the last one gives the folder of 16.
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    folder = fs::path(found.gl_pathv[found.gl_pathc - 1]).parent_path().string();
  globfree(&found);
  return folder;
}

// PostgreSQL refuses to run as root: as root, the server runs as nobody.
std::string AsServer(const std::string& command) {
  return geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " + command
                        : command;
}

// libpq takes a host that begins with a slash as a socket directory. As root the user is nobody,
// the role initdb is told to create.
std::string Admin(const std::string& folder) {
  return "postgresql:///postgres?host=" + folder + "/socket&port=" + kPort + "&user=" +
         (geteuid() == 0 ? "nobody" : std::string(getenv("USER") ? getenv("USER") : "postgres"));
}

// The server this process started, stopped when the process ends.
struct Own {
  std::string folder;
  ~Own() {
    // Empty when the shared server was used or the start failed, so nothing is stopped or removed
    // then.
    if (!folder.empty()) {
      StopPostgres(folder);
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }
};
}  // namespace

bool StartPostgres(const std::string& folder, std::string& why, bool durable) {
  const std::string bin = BinaryFolder();
  if (bin.empty()) {
    why = "PostgreSQL is not installed (scripts/install-deps installs it)";
    return false;
  }
  fs::create_directories(fs::path(folder) / "socket");
  if (geteuid() == 0) {
    RunCommand("chown -R nobody:nogroup " + ShellQuote(folder));
    RunCommand("chmod 755 " + ShellQuote(folder));
  }
  const std::string data = folder + "/data";
  auto init = RunCommand(AsServer(ShellQuote(bin + "/initdb") + " -D " + ShellQuote(data) +
                                  " -A trust -E UTF8 --no-sync -U " +
                                  (geteuid() == 0 ? "nobody" : "$USER")));
  if (init.exitCode != 0) {
    why = "initdb: " + init.err;
    return false;
  }
  // -w returns once the server is ready for connections. -o takes the server's options as one
  // argument, hence the quoting around the whole string.
  auto start = RunCommand(AsServer(
      ShellQuote(bin + "/pg_ctl") + " -D " + ShellQuote(data) + " -l " +
      ShellQuote(folder + "/server.log") + " -w -o " +
      ShellQuote("-c listen_addresses='' -c unix_socket_directories=" + folder + "/socket -p " +
                 kPort + (durable ? "" : " -c fsync=off") + " -c max_connections=200") +
      " start"));
  if (start.exitCode != 0) {
    why = "pg_ctl start: " + start.err + start.out;
    return false;
  }
  return true;
}

// Waits for the shutdown, so the caller can delete the folder afterwards. A failure is ignored,
// which lets the fixture call this with no server running.
void StopPostgres(const std::string& folder) {
  const std::string bin = BinaryFolder();
  if (bin.empty()) return;
  RunCommand(AsServer(ShellQuote(bin + "/pg_ctl") + " -D " + ShellQuote(folder + "/data") +
                      " -m fast -w stop"));
}

std::string NewPostgresDatabase(std::string& why) {
  static Own own;
  std::string folder;
  if (const char* shared = std::getenv("HOTLAUNCH_TEST_POSTGRES"); shared && *shared) {
    folder = shared;
  } else {
    if (own.folder.empty()) {
      std::string dir = (fs::temp_directory_path() / "hotlaunch-pg-XXXXXX").string();
      if (!mkdtemp(dir.data())) {
        why = "cannot create a folder for PostgreSQL";
        return "";
      }
      if (!StartPostgres(dir, why)) return "";
      own.folder = dir;
    }
    folder = own.folder;
  }
  static std::atomic<int> count{0};
  // The process id separates test binaries that share a server: process 4242 gets t4242_0, then
  // t4242_1.
  const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(count++);
  try {
    tools::OpenPostgres(Admin(folder))->Script("CREATE DATABASE " + name);
  } catch (const std::exception& e) {
    why = e.what();
    return "";
  }
  std::string address = Admin(folder);
  address.replace(address.find("/postgres?"), 10, "/" + name + "?");
  return address;
}

}  // namespace hotlaunch::testsupport
