#pragma once
// What in a build's configuration would keep its launch from reaching its servers, found
// before the launch: the launcher itself goes on past each of these and says little, late,
// and far from the cause (a version query to "client/getVersion", a funnel that stays empty).
#include <string>
#include <vector>

#include "hotlaunch/buildinfo/b_game_version.h"

namespace hotlaunch::tools {

// One line per problem, each naming the member to set; none when the configuration can
// reach its servers. `resourcesDir` holds config.json; `packageDir` the packaged assets
// (where a relative caFile lies).
std::vector<std::string> CheckLaunchConfiguration(const buildinfo::B_GameVersion& record,
                                                  const std::string& resourcesDir,
                                                  const std::string& packageDir);

}  // namespace hotlaunch::tools
