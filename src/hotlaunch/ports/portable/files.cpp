#include "hotlaunch/ports/portable/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace hotlaunch::platform {

namespace fs = std::filesystem;

namespace {
// Files from this size on are read into memory advised to use huge pages.
constexpr size_t kHugePageReadBytes = 8 << 20;

[[noreturn]] void Fail(std::string_view what, std::string_view path, int error = errno) {
  throw std::runtime_error(std::string(what) + " " + std::string(path) + ": " +
                           std::strerror(error));
}

void WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

class PosixAppendFile : public WritableFile {
 public:
  // `empty`: the file is cut to nothing, so its length is known without asking.
  PosixAppendFile(std::string path, bool empty) : path_(std::move(path)) {
    // A link in the file's place is not written through (ELOOP).
    fd_ = ::open(path_.c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (empty ? O_TRUNC : 0),
                 0644);
    if (fd_ < 0) Fail("cannot open", path_);
    struct stat st {};
    if (!empty && ::fstat(fd_, &st) == 0) length_ = st.st_size;
  }
  ~PosixAppendFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Write(std::string_view bytes) override {
    if (fd_ < 0) throw std::runtime_error("cannot write " + path_ + ": not open");
    WriteAll(fd_, bytes, path_);
    length_ += static_cast<int64_t>(bytes.size());
  }
  void Sync() override {
    if (fd_ < 0) throw std::runtime_error("cannot flush " + path_ + ": not open");
    if (::fsync(fd_) != 0) Fail("cannot flush", path_);
  }
  void Close() override {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) Fail("cannot write", path_);
  }
  bool IsOpen() const override { return fd_ >= 0; }
  int64_t Length() const override { return length_; }
  const std::string& path() const override { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int64_t length_ = 0;
};
// A file mapped for reading; pages come from disk as they are touched.
class PosixReadMapping : public ReadMapping {
 public:
  PosixReadMapping(void* data, size_t size) : data_(data), size_(size) {}
  ~PosixReadMapping() override {
    if (data_) ::munmap(data_, size_);
  }
  PosixReadMapping(const PosixReadMapping&) = delete;
  PosixReadMapping& operator=(const PosixReadMapping&) = delete;
  std::string_view bytes() const override {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  void* data_;
  size_t size_;
};

// A new file mapped for writing: what is written lands in the page cache, as a write would.
class PosixWriteMapping : public WriteMapping {
 public:
  PosixWriteMapping(std::string path, int fd, void* data, size_t size)
      : path_(std::move(path)), fd_(fd), data_(data), size_(size) {}
  ~PosixWriteMapping() override { Release(); }
  PosixWriteMapping(const PosixWriteMapping&) = delete;
  PosixWriteMapping& operator=(const PosixWriteMapping&) = delete;
  char* data() override { return static_cast<char*>(data_); }
  size_t size() const override { return size_; }
  void Finish() override {
    if (fd_ < 0) return;
    int unmapped = data_ ? ::munmap(data_, size_) : 0;
    data_ = nullptr;
    int fd = fd_;
    fd_ = -1;
    if (unmapped != 0) {
      int error = errno;
      ::close(fd);
      Fail("cannot write", path_, error);
    }
    if (::close(fd) != 0) Fail("cannot write", path_);
  }

 private:
  void Release() {
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
    data_ = nullptr;
    fd_ = -1;
  }
  std::string path_;
  int fd_;
  void* data_;
  size_t size_;
};
}  // namespace

std::unique_ptr<ReadMapping> PosixFileSystem::MapForReading(std::string_view path) {
  const std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    Fail("cannot read", path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    if (error == EISDIR) Fail("cannot read", path, EISDIR);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = nullptr;
  if (size > 0) {
    data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      int error = errno;
      ::close(fd);
      Fail("cannot map", path, error);
    }
  }
  ::close(fd);  // the mapping keeps the file
  return std::make_unique<PosixReadMapping>(data, size);
}

std::unique_ptr<WriteMapping> PosixFileSystem::MapNewFile(std::string_view path, size_t size) {
  const std::string name(path);
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) Fail("cannot delete", path);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) Fail("cannot open", path);
  // The blocks are taken now: a page written into a hole on a full disk would end the
  // process (SIGBUS) instead of failing a call.
  if (size > 0) {
    int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (error != 0) {
      ::close(fd);
      ::unlink(name.c_str());
      Fail("cannot write", path, error);
    }
  }
  void* data = nullptr;
  if (size > 0) {
    data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      int error = errno;
      ::close(fd);
      ::unlink(name.c_str());
      Fail("cannot map", path, error);
    }
  }
  return std::make_unique<PosixWriteMapping>(name, fd, data, size);
}

PosixFileSystem& HostFileSystem() {
  static PosixFileSystem files;
  return files;
}

bool PosixFileSystem::FileExists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t PosixFileSystem::FileLength(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool PosixFileSystem::ReadPieces(std::string_view path, size_t pieceSize,
                                 const std::function<void(std::string_view)>& piece) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    Fail("cannot read", path);
  }
  std::string buffer(pieceSize == 0 ? 1 : pieceSize, '\0');
  try {
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("cannot read", path);
      }
      if (n == 0) break;
      piece(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return true;
}

std::optional<std::string> PosixFileSystem::ReadFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    Fail("cannot read", path);
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    Fail("cannot read", path, EISDIR);
  }
  // One allocation of the file's size, read straight into: a bundle of hundreds of MiB is
  // neither grown step by step nor copied through a small buffer.
  std::string bytes;
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  bytes.reserve(size);
  if (size >= kHugePageReadBytes) {
    // A large file (a bundle) lands in huge pages where the system offers them: a few
    // hundred page faults instead of one for every 4 KiB.
    constexpr uintptr_t kHuge = 2 << 20;
    const auto start = (reinterpret_cast<uintptr_t>(bytes.data()) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(bytes.data()) + size) & ~(kHuge - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
  bytes.resize(size);
  size_t got = 0;
  char more[4096];  // past the size fstat gave: the file grew, or its size is unknown
  for (;;) {
    const bool inPlace = got < bytes.size();
    ssize_t n = inPlace ? ::read(fd, bytes.data() + got, bytes.size() - got)
                        : ::read(fd, more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      Fail("cannot read", path, error);
    }
    if (n == 0) break;
    if (!inPlace) {
      bytes.resize(got);
      bytes.append(more, static_cast<size_t>(n));
    }
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  ::close(fd);
  return bytes;
}

void PosixFileSystem::DeleteFile(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0 && errno != ENOENT) Fail("cannot delete", path);
}

void PosixFileSystem::MoveFile(std::string_view from, std::string_view to) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0)
    Fail("cannot move " + std::string(from) + " to", to);
}

void PosixFileSystem::CreateFolders(std::string_view folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  if (ec)
    throw std::runtime_error("cannot create folder " + std::string(folder) + ": " + ec.message());
  if (!fs::is_directory(fs::path(folder), ec))
    throw std::runtime_error("cannot create folder " + std::string(folder) + ": not a folder");
}

std::unique_ptr<WritableFile> PosixFileSystem::OpenAppend(std::string_view path) {
  return std::make_unique<PosixAppendFile>(std::string(path), false);
}

std::unique_ptr<WritableFile> PosixFileSystem::OpenEmpty(std::string_view path) {
  return std::make_unique<PosixAppendFile>(std::string(path), true);
}

void PosixFileSystem::SyncFolder(std::string_view folder) {
  // Best effort: some file systems cannot sync a folder, and the data itself is synced.
  int dir = ::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void PosixFileSystem::SyncDisk(std::string_view path) {
#ifdef __linux__
  // syncfs: one flush of this file system, whatever the number of files written.
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot flush", path);
  int failed = ::syncfs(fd);
  int error = errno;
  ::close(fd);
  if (failed != 0) Fail("cannot flush", path, error);
#else
  (void)path;
  ::sync();
#endif
}

void PosixFileSystem::RemoveFolder(std::string_view folder) {
  struct stat st {};
  if (::lstat(std::string(folder).c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    Fail("cannot remove folder", folder);
  }
  if (!S_ISDIR(st.st_mode)) Fail("cannot remove folder", folder, ENOTDIR);
  // remove_all removes a link below the folder as a link; what it points to stays.
  std::error_code ec;
  fs::remove_all(fs::path(folder), ec);
  if (ec)
    throw std::runtime_error("cannot remove folder " + std::string(folder) + ": " + ec.message());
}

std::optional<int64_t> PosixFileSystem::FreeSpace(std::string_view path) {
  struct statvfs st {};
  if (::statvfs(std::string(path).c_str(), &st) != 0) return std::nullopt;
  // f_bavail: what an unprivileged program may still take, not the blocks kept for root.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool PosixFileSystem::IsSymbolicLink(std::string_view path) {
  struct stat st {};
  return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> PosixFileSystem::ListDrives() {
  // /proc/self/mounts: device, mount point (spaces escaped as \040), type, options, …
  std::vector<std::string> drives;
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mountPoint, rest;
  while (mounts >> device >> mountPoint && std::getline(mounts, rest)) {
    std::string decoded;
    for (size_t i = 0; i < mountPoint.size(); ++i) {
      if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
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

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::optional<std::string> bytes = HostFileSystem().ReadFile(file.string());
  if (!bytes)
    throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(ENOENT));
  return std::move(*bytes);
}

}  // namespace hotlaunch::platform
