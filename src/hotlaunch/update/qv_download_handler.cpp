/*
 * Takes in the body of one file, on disk or in memory, and tells OnFinish the outcome at most
 * once. The announced length sets the total, ReceiveData moves storage, digests and byte count
 * forward together, and Complete() compares them before the final path is touched. Once completed_
 * or failed_ is set, further data is refused. A failure while receiving goes through ErrorDispose,
 * which drops the callbacks, so OnFinish stays silent; a failure found on completion is reported
 * as 0. For InMemory and Deferred, Land() is a separate last step after a successful check.
 */
#include "hotlaunch/update/qv_download_handler.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/log.h"

namespace hotlaunch::update {

using platform::LogError;
using platform::LogInfo;

QVDownloadHandler::QVDownloadHandler(const std::string& filePath,
                                     std::optional<std::string> expectedMd5,
                                     std::optional<int64_t> expectedSize,
                                     std::optional<std::string> expectedSha256, Start start)
    : files_(platform::Engine::Current().GetFileSystem()),
      expectedMd5_(std::move(expectedMd5)),
      expectedSize_(expectedSize),
      expectedSha256_(std::move(expectedSha256)) {
  m_SavePath = filePath;
  // Done before the split, which looks for '/' only: "C:\data\a.bin" gives the folder "C:/data"
  // and the temporary file "C:/data/a.bin.temp". A bare name has an empty folder and gets no
  // leading slash.
  std::replace(m_SavePath.begin(), m_SavePath.end(), '\\', '/');
  size_t slash = m_SavePath.rfind('/');
  fileName_ = slash == std::string::npos ? m_SavePath : m_SavePath.substr(slash + 1);
  dirPath_ = slash == std::string::npos ? "" : m_SavePath.substr(0, slash);
  m_TempFilePath = (dirPath_.empty() ? "" : dirPath_ + "/") + fileName_ + ".temp";
  if (start == Start::InMemory) {
    inMemory_ = true;
    if (expectedSize_ && *expectedSize_ > 0) memory_.reserve(static_cast<size_t>(*expectedSize_));
  } else if (start == Start::Fresh || start == Start::Deferred) {
    deferred_ = start == Start::Deferred;
    fs = files_.OpenEmpty(m_TempFilePath);
  } else {
    files_.CreateFolders(dirPath_);
    fs = files_.OpenAppend(m_TempFilePath);
  }
  // After Resume this starts at the leftover's length, so later totals cover the whole file;
  // InMemory has no file open and starts at 0.
  downloadedFileLen_ = fs ? fs->Length() : 0;
  // Leftover bytes must be hashed here, before ReceiveData adds new ones, since a digest depends
  // on their order. Without an expected digest the file is not read back.
  if (expectedMd5_ || expectedSha256_) {
    md5_ = std::make_unique<platform::BackgroundDigests>(expectedSha256_.has_value());
    if (downloadedFileLen_ > 0)  // bytes an earlier attempt left count into the digest
      files_.ReadPieces(m_TempFilePath, kResumePieceSize,
                        [this](std::string_view piece) { HashPiece(piece.data(), piece.size()); });
  }
  LogInfo("Write " + m_TempFilePath + " to " + dirPath_ +
          "  curSize:" + std::to_string(downloadedFileLen_));
}

// An exception leaving a destructor would end the program. The temporary file is closed but not
// deleted, so a later Resume can go on from it.
QVDownloadHandler::~QVDownloadHandler() {
  try {
    OnDispose();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

void QVDownloadHandler::ReceiveContentLengthHeader(uint64_t length) {
  if (length == 0) {
    LogInfo("【下载已经完成】");
    CompleteContent();
  }
  // The length is the server's number: a huge one stays huge instead of wrapping around.
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  // The announced length counts only bytes still to come: 300 on disk and 700 announced make 1000.
  // Subtracting from kMost first avoids the overflow that adding could cause.
  totalFileLen_ = length > static_cast<uint64_t>(kMost - downloadedFileLen_)
                      ? kMost
                      : static_cast<int64_t>(length) + downloadedFileLen_;
  LogInfo("cl: " + std::to_string(length) + "   dl:" + std::to_string(downloadedFileLen_));
  FitsExpectedSize(totalFileLen_);  // a refusal ends the transfer at its first piece
}

// An upper bound only: an equal or smaller total passes. The failed_ test keeps the log line and
// the clean-up to one time.
bool QVDownloadHandler::FitsExpectedSize(int64_t total) {
  if (!expectedSize_ || total <= *expectedSize_) return true;
  if (!failed_) {
    LogError("download of " + fileName_ + " stopped: the body runs past the " +
             std::to_string(*expectedSize_) + " bytes its manifest line gives");
    failed_ = true;
    ErrorDispose();
  }
  return false;
}

bool QVDownloadHandler::ReceiveData(const uint8_t* data, size_t length) {
  if (completed_ || failed_) return false;
  // Ends the transfer without setting failed_, so the temporary file and the callbacks stay.
  if (!data || length == 0) {
    LogInfo("【下载中】 下载文件" + fileName_ + "中，没有获取到数据，下载终止");
    return false;
  }
  // Tested before the write, so the excess never reaches the disk or the buffer.
  if (!FitsExpectedSize(downloadedFileLen_ + static_cast<int64_t>(length))) return false;
  try {
    if (inMemory_)
      memory_.append(reinterpret_cast<const char*>(data), length);
    else
      fs->Write(std::string_view(reinterpret_cast<const char*>(data), length));
  } catch (const std::exception& e) {
    // Disk full or no permission: this attempt ends, and nothing half-written stays.
    LogError(std::string("download of ") + fileName_ + " stopped: " + e.what());
    failed_ = true;
    ErrorDispose();
    return false;
  }
  // Only after the write succeeded, which keeps the digest and the count in step with the stored
  // bytes.
  HashPiece(data, length);
  downloadedFileLen_ += static_cast<int64_t>(length);
  // Reports the size of this piece, not the sum so far; a listener has to add them up.
  if (OnProgress) OnProgress(static_cast<float>(length), static_cast<float>(totalFileLen_));
  return true;
}

void QVDownloadHandler::HashPiece(const void* data, size_t length) {
  if (md5_) md5_->Update(data, length);
}

void QVDownloadHandler::CompleteContent() {
  // The first call wins: a zero length completes the download from the header callback, and a
  // later call returns here.
  if (completed_ || failed_) return;
  completed_ = true;
  int32_t outcome = Complete();
  if (!OnFinish) return;
  // The file has been dealt with by now, so an exception from the callback is logged and does not
  // undo it.
  try {
    OnFinish(outcome);
  } catch (const std::exception& e) {
    LogError(std::string("download of ") + fileName_ + ": " + e.what());
  }
}

int32_t QVDownloadHandler::Complete() {
  // Closed before anything is judged, so that an error showing up only on closing still fails the
  // download.
  try {
    OnDispose();
  } catch (const std::exception& e) {
    LogError(std::string("download of ") + fileName_ + " failed: " + e.what());
    files_.DeleteFile(m_TempFilePath);
    return 0;
  }
  // A transfer that broke off, say 600 of 1000 bytes, keeps its temporary file for a later Resume.
  // The digest failures below delete it, because appending to wrong bytes could never make them
  // right.
  if (totalFileLen_ != downloadedFileLen_) {
    LogInfo("【下载失败】 下载文件" + m_TempFilePath + " 时失败  total:" +
            std::to_string(totalFileLen_) + "  download:" + std::to_string(downloadedFileLen_));
    return 0;
  }
  if (md5_) {
    const platform::BackgroundDigests::Digests got = md5_->Finish();
    if (expectedMd5_ && !SameDigest(got.md5, *expectedMd5_)) {
      LogError("digest mismatch for " + m_SavePath + ": expected " + *expectedMd5_ + ", got " +
               got.md5);
      files_.DeleteFile(m_TempFilePath);
      return 0;
    }
    if (expectedSha256_ && !SameDigest(got.sha256, *expectedSha256_)) {
      // The MD5 matched: these bytes were made to pass for the listed ones.
      LogError("release check failed: " + m_SavePath + ": its SHA-256 is " + got.sha256 +
               ", the release statement says " + *expectedSha256_ +
               "; it does not replace the old copy");
      files_.DeleteFile(m_TempFilePath);
      return 0;
    }
  }
  if (inMemory_ || deferred_) return ReceivedSize();  // checked; Land() puts it in place
  try {
    LogInfo("Copy " + m_TempFilePath + " to " + m_SavePath + " ");
    // One rename replaces the old file: a crash leaves the old or the new bytes. Nothing is
    // synced here; the pass makes what landed durable at once, before it records the
    // version (see update_pass.h and release_switch.h).
    files_.MoveFile(m_TempFilePath, m_SavePath);
  } catch (const std::exception& e) {
    LogError(std::string("download of ") + fileName_ + " failed: " + e.what());
    files_.DeleteFile(m_TempFilePath);
    return 0;
  }
  return ReceivedSize();
}

// Capped for the callback's type: a file of 3 GiB is reported as 2147483647, where a plain cast
// would give a negative number.
int32_t QVDownloadHandler::ReceivedSize() const {
  return static_cast<int32_t>(
      std::min<int64_t>(downloadedFileLen_, std::numeric_limits<int32_t>::max()));
}

void QVDownloadHandler::Land() {
  try {
    // A Deferred file was already written and closed by the time Complete() returned, so only the
    // move is left for it.
    if (inMemory_) {
      std::unique_ptr<platform::WritableFile> out = files_.OpenEmpty(m_TempFilePath);
      out->Write(memory_);
      out->Close();
    }
    // One rename replaces the old file, as for a streamed file.
    files_.MoveFile(m_TempFilePath, m_SavePath);
  } catch (...) {
    // A failed removal is swallowed here so that the rethrow below passes on the original error.
    try {
      files_.DeleteFile(m_TempFilePath);
    } catch (const std::exception&) {
    }
    throw;
  }
  // Emptied only after the move, so a Land() that threw still holds the bytes.
  memory_ = std::string();
}

void QVDownloadHandler::OnDispose() {
  if (fs) {
    // Taken out of fs before closing: if Close() throws, fs is already null, and a second call
    // from ErrorDispose or the destructor does nothing.
    auto closing = std::move(fs);
    closing->Close();
  }
}

// Closes before deleting. An error on closing does not matter for a file about to go, while a
// failed deletion is logged because the file stays behind.
void QVDownloadHandler::ErrorDispose() {
  try {
    OnDispose();
  } catch (const std::exception&) {
  }
  try {
    files_.DeleteFile(m_TempFilePath);
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  Dispose();
}

void QVDownloadHandler::Dispose() {
  OnFinish = nullptr;
  OnProgress = nullptr;
}

}  // namespace hotlaunch::update
