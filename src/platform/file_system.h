#pragma once
// File-system services the launcher needs beyond reading and writing files. Paths are
// UTF-8 texts with "/" separators.
#include <string>
#include <string_view>
#include <vector>

namespace hotlaunch::platform {

// The root of a path: "/" for an absolute path, empty for a relative one.
std::string PathRoot(std::string_view path);
// The folder part of a path ("a/b/c.png" -> "a/b"); empty when there is none.
std::string FolderOf(std::string_view path);
// Creates `folder` with any missing parents. std::runtime_error (naming the folder) when
// that fails; nothing happens when it exists.
void CreateFolders(std::string_view folder);
// The machine's drives (mount points) in the order the system lists them.
std::vector<std::string> ListDrives();

}  // namespace hotlaunch::platform
