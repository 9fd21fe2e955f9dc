#include "tools/hotlaunch/sql_connection.h"

namespace hotlaunch::tools {

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& address) {
  throw SqlError("telemetry database " + SafeAddress(address) + ": PostgreSQL is not built in");
}

}  // namespace hotlaunch::tools
