#pragma once
// The file system as system code sees it: one doorway, so that storage can live in memory
// or be made to fail in tests. A host installs one implementation in its engine.
//
// Paths are UTF-8 texts with "/" separators. Failures: an operation that cannot do what it
// says throws std::runtime_error naming the path and the reason, unless its comment says
// otherwise. Threads: every operation may be called from any thread; one WritableFile is
// used by one thread at a time.
// Durability: what an operation wrote has reached the system when it returns, so a killed
// process loses nothing. A power loss keeps only what was made durable: a file's bytes
// once its Sync returned, a new name, a rename or a removal once SyncFolder of its folder
// returned, and everything once SyncDisk returned. Until then any of it may or may not
// survive, in any combination.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotlaunch::platform {

// The root of a path: "/" for an absolute path, empty for a relative one.
std::string PathRoot(std::string_view path);
// The folder part of a path ("a/b/c.png" -> "a/b", "/a" -> "/"); empty when there is none.
std::string FolderOf(std::string_view path);

// A file open for appending; no buffering of its own.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Makes the bytes written so far durable.
  virtual void Sync() = 0;
  // Closes the file; a failure to write that the system reports only now throws here.
  // Closing a closed file does nothing.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // The file's length including what was written through this handle.
  virtual int64_t Length() const = 0;
  virtual const std::string& path() const = 0;
};

// A file's bytes, readable in place for as long as this lives.
class ReadMapping {
 public:
  virtual ~ReadMapping() = default;
  virtual std::string_view bytes() const = 0;
};

// A new file of a fixed length, written in place. Its bytes count as written (durable as
// Write's are: see Durability) once Finish returned; without Finish the file's content is
// unknown and the caller deletes it.
class WriteMapping {
 public:
  virtual ~WriteMapping() = default;
  virtual char* data() = 0;
  virtual size_t size() const = 0;
  // Ends the writing; a failure the system reports only now throws here.
  virtual void Finish() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Whether a regular file is there (false for a folder).
  virtual bool FileExists(std::string_view path) = 0;
  // The file's length, or -1 when there is no such regular file.
  virtual int64_t FileLength(std::string_view path) = 0;
  // The whole file, or nothing when it does not exist; a folder or an unreadable file
  // throws.
  virtual std::optional<std::string> ReadFile(std::string_view path) = 0;
  // Hands the file to `piece` in pieces of at most `pieceSize` bytes, in order; false when
  // the file does not exist. Errors as ReadFile.
  virtual bool ReadPieces(std::string_view path, size_t pieceSize,
                          const std::function<void(std::string_view)>& piece) = 0;
  // Removes a file; a missing file is no error.
  virtual void DeleteFile(std::string_view path) = 0;
  // Renames `from` onto `to`, replacing `to` in one step: a crash leaves one of the two.
  virtual void MoveFile(std::string_view from, std::string_view to) = 0;
  // Creates `folder` with any missing parents; nothing happens when it exists, and a file
  // in its place throws.
  virtual void CreateFolders(std::string_view folder) = 0;
  // Opens (creating when missing) for appending; a symbolic link in the file's place is
  // not followed but throws.
  virtual std::unique_ptr<WritableFile> OpenAppend(std::string_view path) = 0;
  // Opens for writing from the first byte: an existing file is emptied, a missing one
  // created; a symbolic link in the file's place is not followed but throws. The default
  // removes the file and opens it for appending.
  virtual std::unique_ptr<WritableFile> OpenEmpty(std::string_view path);
  // Makes the names in `folder` (new, renamed, removed) durable.
  virtual void SyncFolder(std::string_view folder) = 0;
  // Makes everything written so far to the disk that holds `path` durable: the bytes of
  // every file and every name, in every folder. One flush for any number of files (it may
  // also wait for what other programs wrote to that disk). Throws when the system reports
  // that a write did not reach the disk.
  virtual void SyncDisk(std::string_view path) = 0;
  // Removes `folder` and everything below it; a symbolic link below it is removed, never
  // followed. A missing folder is no error; a file in its place throws. The removals are
  // durable as DeleteFile's are, once the folders that held them are synced.
  virtual void RemoveFolder(std::string_view folder) = 0;
  // The machine's drives (mount points) in the order the system lists them.
  virtual std::vector<std::string> ListDrives() = 0;
  // The bytes this program may still write to the disk that holds `path` (an existing
  // file or folder); nothing when the system cannot tell. Never throws.
  virtual std::optional<int64_t> FreeSpace(std::string_view /*path*/) { return std::nullopt; }
  // Whether `path` itself is a symbolic link (the link is not followed). File systems
  // without links keep this default.
  virtual bool IsSymbolicLink(std::string_view /*path*/) { return false; }
  // Whether calls may come from threads other than the main one, at the same time. A file
  // system that cannot take that keeps the default, and its work stays in order on the
  // main thread (the update pass then lands every file there).
  virtual bool SafeFromAnyThread() const { return false; }

  // The file's bytes in place; nothing when there is no such regular file. This default
  // reads the file whole through ReadFile; a system that can map files maps it, and its
  // bytes are then read from disk as they are touched.
  virtual std::unique_ptr<ReadMapping> MapForReading(std::string_view path);
  // Creates the file `path` (replacing one there) with room for `size` bytes, written in
  // place. The room is taken at once, so a disk without it fails here, not half-way. This
  // default keeps the bytes in memory and writes them through OpenAppend on Finish; a
  // system that can map files maps it.
  virtual std::unique_ptr<WriteMapping> MapNewFile(std::string_view path, size_t size);

  // Replaces the file with `bytes` so that a crash or a power loss leaves the old or the
  // new content, never a mix: written beside ("<path>.writing"), synced, renamed over,
  // the folder synced. Nothing is left beside when it fails.
  void WriteFileAtomically(std::string_view path, std::string_view bytes);
};

}  // namespace hotlaunch::platform
