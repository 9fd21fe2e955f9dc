#pragma once
// Streams one content file into "<final path>.temp" beside its final path and moves it
// into place only when the bytes received equal the announced length and, when an
// expected digest is given, their MD5 matches it (and their SHA-256 the one of a signed
// release, when given). With an expected size, a body that runs past it (announced or
// received) fails at once rather than after it filled the disk. The digests are computed
// on hashing threads while the pieces stream in and are written, so the file is never read
// a second time and hashing overlaps the transfer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/update/expected.h"

namespace hotlaunch::update {

class QVDownloadHandler : public platform::DownloadHandler {
 public:
  // A leftover temporary file is read back in pieces of this size to seed the digest.
  static constexpr size_t kResumePieceSize = 1 << 20;

  enum class Start {
    // Creates the folder when missing and goes on appending to a leftover temporary file.
    Resume,
    // The caller has made the folder; a leftover temporary file is emptied, so the
    // transfer starts from the first byte without a removal first.
    Fresh,
    // The caller has made the folder; the bytes are kept in memory and checked, and only
    // Land() writes them (on any thread), so that the file's disk work can go on while
    // the next transfer does. For small files.
    InMemory,
    // As Fresh, but a complete, checked file stays beside its final path until Land()
    // moves it there (on any thread).
    Deferred,
  };

  // Opens the temporary file; std::runtime_error when its folder or the file cannot be
  // had.
  explicit QVDownloadHandler(const std::string& filePath,
                             std::optional<std::string> expectedMd5 = std::nullopt,
                             std::optional<int64_t> expectedSize = std::nullopt,
                             std::optional<std::string> expectedSha256 = std::nullopt,
                             Start start = Start::Resume);
  ~QVDownloadHandler() override;

  void ReceiveContentLength(uint64_t length) override { ReceiveContentLengthHeader(length); }
  bool ReceiveData(const uint8_t* data, size_t length) override;
  void CompleteContent() override;

  void ReceiveContentLengthHeader(uint64_t length);
  // Closes the temporary file.
  void OnDispose();
  // Abandons the download: the temporary file is closed and deleted, callbacks dropped.
  void ErrorDispose();
  // Drops both callbacks.
  void Dispose();
  // InMemory and Deferred: after OnFinish told of a complete, checked file, moves it into
  // place (writing it beside first, InMemory). Makes no log lines and touches nothing but
  // the file system, so it may run on another thread; throws when the file system fails,
  // leaving nothing beside.
  void Land();

  int64_t totalFileLen() const { return totalFileLen_; }
  int64_t downloadedFileLen() const { return downloadedFileLen_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& dirPath() const { return dirPath_; }
  const std::string& savePath() const { return m_SavePath; }
  const std::string& tempFilePath() const { return m_TempFilePath; }

  std::function<void(float, float)> OnProgress;
  std::function<void(int32_t)> OnFinish;

 private:
  int32_t Complete();
  // What OnFinish reports for a complete file.
  int32_t ReceivedSize() const;
  // Every streamed byte goes through here, in order, into the digest.
  void HashPiece(const void* data, size_t length);
  // Fails the transfer when `total` bytes would run past the expected size.
  bool FitsExpectedSize(int64_t total);

  std::string m_SavePath;
  std::string m_TempFilePath;
  platform::FileSystem& files_;
  std::unique_ptr<platform::WritableFile> fs;
  int64_t totalFileLen_ = 0;
  int64_t downloadedFileLen_ = 0;
  std::string fileName_;
  std::string dirPath_;
  std::optional<std::string> expectedMd5_;
  std::optional<int64_t> expectedSize_;
  std::optional<std::string> expectedSha256_;
  // Every streamed byte is hashed here, once.
  std::unique_ptr<platform::BackgroundDigests> md5_;
  bool completed_ = false;
  bool failed_ = false;
  bool inMemory_ = false;
  bool deferred_ = false;
  std::string memory_;  // InMemory: the bytes so far
};

}  // namespace hotlaunch::update
