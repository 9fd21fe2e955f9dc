#pragma once
// The three bundles of a game source tree, as the content pipeline builds them:
//   aot/     metadata images of the ahead-of-time compiled modules → "aot.unity3d" (encrypted)
//   hotfix/  code modules, *.lua                                   → "hotfix.unity3d" (encrypted)
//   base/    object templates, *.prefab (at least "Game.prefab")   → "xhotfix/base.unity3d"
//   content/ any other files, published as they are
// Text assets are named after their file without its extension and stored in file-name
// order (bytes compared), which is the order the game start walks them in.
#include <map>
#include <string>

#include "tools/hotlaunch/publish.h"

namespace hotlaunch::tools {

// Bundle file name → bundle bytes. PublishError lists every reason the tree cannot be built.
// Every code module must compile as the launcher loads it; `compileModules` false lets
// through modules that do not, for tests of what the launcher does with such bundles (from
// another pipeline or an older publish).
std::map<std::string, std::string> BuildGameBundles(const std::string& gameDir,
                                                    const std::string& aesKey,
                                                    const std::string& aesIv,
                                                    bool compileModules = true);

}  // namespace hotlaunch::tools
