#pragma once
// File-system services of the launcher. Paths are UTF-8 texts with "/" separators. Every
// failure other than the ones a function documents is a std::runtime_error that names
// the path and the system's reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotlaunch::platform {

// The root of a path: "/" for an absolute path, empty for a relative one.
std::string PathRoot(std::string_view path);
// The folder part of a path ("a/b/c.png" -> "a/b"); empty when there is none.
std::string FolderOf(std::string_view path);
// Creates `folder` with any missing parents; nothing happens when it exists.
void CreateFolders(std::string_view folder);
// The machine's drives (mount points) in the order the system lists them.
std::vector<std::string> ListDrives();

bool FileExists(std::string_view path);
// The file's length, or -1 when there is no such file.
int64_t FileLength(std::string_view path);
// The whole file, or nothing when it does not exist.
std::optional<std::string> ReadFile(std::string_view path);
// Removes a file; a missing file is no error.
void DeleteFile(std::string_view path);
// Renames `from` onto `to`, replacing `to` in one step.
void MoveFile(std::string_view from, std::string_view to);
// Replaces the file with `bytes` so that a crash leaves the old or the new content, never
// a mix: written beside, flushed to disk, renamed over.
void WriteFileAtomically(std::string_view path, std::string_view bytes);

// A file open for appending. Each Write reaches the operating system before it returns
// (no buffering of its own), so a killed process loses nothing already written.
class AppendFile {
 public:
  // Opens (creating when missing) for appending, write only.
  explicit AppendFile(std::string path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  void Write(std::string_view bytes);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int64_t Length() const { return length_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int64_t length_ = 0;
};

}  // namespace hotlaunch::platform
