#pragma once
// A studio's releases of the sample game, as the release and fleet tests make them through
// the hotlaunch binary: the game and the dev servers' keys in a folder, each release
// published from it, and release commands on its telemetry database.
#include <filesystem>
#include <string>

#include "support/process.h"

namespace hotlaunch::testsupport {

// The sample game copied to ROOT/game, and ROOT/keys.json holding the two signing keys.
void SetUpSampleStudio(const std::filesystem::path& root, const std::string& phpKey,
                       const std::string& reportKey);

// The game as `gameVersion` (with `broken`, code that fails at load), published into
// ROOT/content with the options `extra`.
ProcessResult PublishSample(const std::string& binary, const std::filesystem::path& root,
                            int gameVersion, const std::string& extra, bool broken);

// `hotlaunch release ARGS` on `db` and ROOT/content; returns once a server's table check
// has seen the change.
ProcessResult ReleaseCommand(const std::string& binary, const std::string& db,
                             const std::filesystem::path& root, const std::string& args);

}  // namespace hotlaunch::testsupport
