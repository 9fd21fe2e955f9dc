/*
 * Implements the file services directly on POSIX calls, with std::filesystem for path roots and
 * folder creation. Failures of system calls go through Fail, which turns the error code into an
 * exception naming the path. WriteAll carries the bytes for both the atomic replacement and
 * AppendFile, so interrupted and partial writes are handled in one place. An atomic write goes
 * through a temporary neighbour, a flush and a rename, in that order.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace hotlaunch::platform {

namespace fs = std::filesystem;

namespace {
// The default argument reads errno at the call, before the strings here are built. A caller that
// closes or unlinks first must save the code and pass it in.
[[noreturn]] void Fail(std::string_view what, std::string_view path, int error = errno) {
  throw std::runtime_error(std::string(what) + " " + std::string(path) + ": " +
                           std::strerror(error));
}

void WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before a byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      Fail("cannot write", path);
    }
    // write may take fewer bytes than offered; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

std::string PathRoot(std::string_view path) {
  return fs::path(path).root_path().string();
}

std::string FolderOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  // A file directly below the root keeps the root as its folder: "/a" gives "/", while "a" gives
  // an empty text.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

void CreateFolders(std::string_view folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  if (ec)
    throw std::runtime_error("cannot create folder " + std::string(folder) + ": " + ec.message());
  if (!fs::is_directory(fs::path(folder), ec))
    throw std::runtime_error("cannot create folder " + std::string(folder) + ": not a folder");
}

std::vector<std::string> ListDrives() {
  // /proc/self/mounts: device, mount point (spaces escaped as \040), type, options, …
  std::vector<std::string> drives;
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mountPoint, rest;
  // getline consumes the type and options, so the next round starts at a device name.
  while (mounts >> device >> mountPoint && std::getline(mounts, rest)) {
    std::string decoded;
    for (size_t i = 0; i < mountPoint.size(); ++i) {
      if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
        // The three digits are octal: "\040" is 32, a space. Adding 3 to i, plus the loop's own
        // step, passes the whole four-character escape.
        decoded += static_cast<char>(std::stoi(mountPoint.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += mountPoint[i];
      }
    }
    drives.push_back(std::move(decoded));
  }
  if (drives.empty()) drives.push_back("/");  // no /proc: the root is always there
  return drives;
}

bool FileExists(std::string_view path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a folder does not.
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t FileLength(std::string_view path) {
  struct stat st {};
  // Folders and paths that cannot be examined give -1 too; an empty file gives 0.
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

std::optional<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is an ordinary result; a denied permission, for example, throws.
    if (errno == ENOENT) return std::nullopt;
    Fail("cannot read", path);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason for the failed read is kept first.
      int error = errno;
      ::close(fd);
      Fail("cannot read", path, error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void DeleteFile(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0 && errno != ENOENT) Fail("cannot delete", path);
}

void MoveFile(std::string_view from, std::string_view to) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0)
    Fail("cannot move " + std::string(from) + " to", to);
}

void WriteFileAtomically(std::string_view path, std::string_view bytes) {
  // The temporary file lies in the target's folder, and so normally on the same file system, which
  // rename requires.
  const std::string temp = std::string(path) + ".writing";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot write", temp);
  try {
    WriteAll(fd, bytes, temp);
    // The content must reach the disk before the rename, or a crash could leave the new name on
    // incomplete data.
    if (::fsync(fd) != 0) Fail("cannot flush", temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // close can still report a delayed write error; at this point the old file is untouched.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    Fail("cannot write", temp, error);
  }
  if (::rename(temp.c_str(), std::string(path).c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    Fail("cannot replace", path, error);
  }
  // Make the rename itself durable.
  std::string folder = FolderOf(path);
  // A path without a folder part lies in the working directory. Failure to open the folder is not
  // reported, as the new file is already in place.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

AppendFile::AppendFile(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) Fail("cannot open", path_);
  struct stat st {};
  // Length() includes what the file held before it was opened.
  if (::fstat(fd_, &st) == 0) length_ = st.st_size;
}

AppendFile::~AppendFile() {
  // An error from close is dropped here; call Close() to learn of it.
  if (fd_ >= 0) ::close(fd_);
}

void AppendFile::Write(std::string_view bytes) {
  if (fd_ < 0) throw std::runtime_error("cannot write " + path_ + ": not open");
  WriteAll(fd_, bytes, path_);
  length_ += static_cast<int64_t>(bytes.size());
}

void AppendFile::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared before closing, so that after a throwing Close the object counts as not open and the
  // destructor does not close the descriptor again.
  fd_ = -1;
  if (::close(fd) != 0) Fail("cannot write", path_);
}

}  // namespace hotlaunch::platform
