#pragma once
// The rules a manifest path must pass before the launcher writes anything for it: it names
// a file below the storage folder (no "..", no absolute path, no drive or scheme), and it
// does not clash with the files the launcher keeps there. publish refuses by the same rules.
#include <string>
#include <string_view>

namespace hotlaunch::update {

// Whether a manifest path names a file inside the storage directory.
bool IsStoragePath(std::string_view path);

// Why a manifest path would clash with the files the launcher keeps in storage (its state
// files, the settings, the staging and rollback folders, files being written), in any
// letter case; empty when it does not.
std::string_view ReservedNameReason(std::string_view path);

// One name for every path that names the same file in storage: "a/./b" and "a//b" are
// "a/b", and letter cases are one, since storage may not tell them apart.
std::string SameFileKey(std::string_view path);

}  // namespace hotlaunch::update
