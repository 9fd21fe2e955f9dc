/*
 * Drops everything through the first dot: "A.B.C" gives "B.C", while an undotted name stays whole.
 */
#include "hotlaunch/base/manager.h"

namespace hotlaunch::base {

std::string ManagerObjectName(std::string_view fullTypeName) {
  size_t dot = fullTypeName.find('.');
  return std::string(dot == std::string_view::npos ? fullTypeName : fullTypeName.substr(dot + 1));
}

}  // namespace hotlaunch::base
