/*
 * Supplies path helpers and the default FileSystem operations, built from primitives such as
 * ReadFile, DeleteFile and OpenAppend. The default mappings are plain memory buffers: reading
 * loads the file whole, and writing reaches the file only in Finish. WriteFileAtomically goes
 * through a temporary file and a rename.
 */
#include "hotlaunch/platform/file_system.h"

namespace hotlaunch::platform {

std::string PathRoot(std::string_view path) {
  return !path.empty() && path.front() == '/' ? "/" : "";
}

// A trailing slash counts as the last separator, so "a/b/" gives "a/b".
std::string FolderOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {
class WholeFileMapping : public ReadMapping {
 public:
  explicit WholeFileMapping(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string_view bytes() const override { return bytes_; }

 private:
  std::string bytes_;
};

class BufferedNewFile : public WriteMapping {
 public:
  BufferedNewFile(FileSystem& files, std::string path, size_t size)
      : files_(files), path_(std::move(path)), bytes_(size, '\0') {}
  char* data() override { return bytes_.data(); }
  size_t size() const override { return bytes_.size(); }
  // Deleting first matters because OpenAppend would otherwise add to what is there. `files_` must
  // outlive this object.
  void Finish() override {
    files_.DeleteFile(path_);
    std::unique_ptr<WritableFile> file = files_.OpenAppend(path_);
    file->Write(bytes_);
    file->Close();
  }

 private:
  FileSystem& files_;
  std::string path_;
  std::string bytes_;
};
}  // namespace

std::unique_ptr<ReadMapping> FileSystem::MapForReading(std::string_view path) {
  std::optional<std::string> bytes = ReadFile(path);
  if (!bytes) return nullptr;
  return std::make_unique<WholeFileMapping>(std::move(*bytes));
}

std::unique_ptr<WriteMapping> FileSystem::MapNewFile(std::string_view path, size_t size) {
  // Created at once, as a mapped file would be.
  DeleteFile(path);
  // A path that cannot be created throws here, before the caller fills the buffer.
  OpenAppend(path)->Close();
  return std::make_unique<BufferedNewFile>(*this, std::string(path), size);
}

std::unique_ptr<WritableFile> FileSystem::OpenEmpty(std::string_view path) {
  DeleteFile(path);
  return OpenAppend(path);
}

void FileSystem::WriteFileAtomically(std::string_view path, std::string_view bytes) {
  const std::string temp = std::string(path) + ".writing";
  try {
    // A leftover of a crash is emptied first.
    std::unique_ptr<WritableFile> file = OpenEmpty(temp);
    file->Write(bytes);
    // Synced before the rename; otherwise a power loss could keep the new name without its bytes.
    file->Sync();
    file->Close();
    MoveFile(temp, path);
  } catch (...) {
    try {
      DeleteFile(temp);
    } catch (...) {
    }
    // Passes on the original error; a failed cleanup does not replace it.
    throw;
  }
  std::string folder = FolderOf(path);
  // A bare name such as "a.txt" has no folder part, so the current folder is synced. If this
  // throws, the new content is already in place.
  SyncFolder(folder.empty() ? "." : folder);
}

}  // namespace hotlaunch::platform
