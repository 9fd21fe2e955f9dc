#include "hotlaunch/update/storage_paths.h"

#include <algorithm>
#include <cctype>

#include "hotlaunch/update/release_statement.h"
#include "hotlaunch/update/state_files.h"

namespace hotlaunch::update {

bool IsStoragePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (char c : path)
    // Backslashes, drive or scheme prefixes ("C:", "http:") and control bytes never name
    // a plain file below the storage directory.
    if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (path.substr(start, slash - start) == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view ReservedNameReason(std::string_view path) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto endsWith = [](std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  };
  // Storage may not tell letter cases apart (external storage on a phone), so "Ver.txt"
  // would be "ver.txt".
  const std::string name = lower(path);
  // "./ver.txt" and ".//ver.txt" name the same file as "ver.txt": the first folder is the
  // first part that is neither "." nor empty.
  std::string_view rest = name;
  while (rest.substr(0, 2) == "./" || rest.substr(0, 1) == "/")
    rest.remove_prefix(rest.front() == '/' ? 1 : 2);
  const std::string_view first = rest.substr(0, rest.find('/'));
  for (std::string_view reserved :
       {StateNames::kServerList, StateNames::kLocalList, StateNames::kTempList,
        StateNames::kServerVersion, StateNames::kLocalVersion,
        std::string_view("updatever.version"), ReleaseStatement::kServerName,
        ReleaseStatement::kLocalName})
    if (first == reserved) return "the launcher keeps a file of this name in its storage";
  if (first == StateNames::kRollbackFolder)
    return "the launcher keeps the files of the previous release under this name";
  if (first == StateNames::kStagingFolder)
    return "the launcher stages the files of a new release under this name";
  // The settings database and the journal beside it.
  if (first.rfind("settings.sqlite", 0) == 0)
    return "the launcher keeps a file of this name in its storage";
  if (first.rfind("dllfiles.txt_", 0) == 0) return "the web-build file lists use this name";
  for (size_t start = 0; start <= name.size();) {
    size_t slash = std::min(name.find('/', start), name.size());
    std::string_view part = std::string_view(name).substr(start, slash - start);
    for (std::string_view suffix : {".temp", ".writing", ".publishing"})
      if (endsWith(part, suffix))
        return "the launcher and publish use this suffix for files being written";
    start = slash + 1;
  }
  return {};
}

std::string SameFileKey(std::string_view path) {
  std::string key;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key += '/';
      for (char c : part) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    start = slash + 1;
  }
  return key;
}

}  // namespace hotlaunch::update
