#pragma once
// The file loop of a pass: the wait list fetched into the staging folder, up to N transfers
// in flight, requests starting in the wait list's order and files landing in whatever order
// they complete. Every attempt is "transfer, then land": the transfer streams the body
// through the download handler, which checks its length and digests as the bytes come;
// landing puts the checked file at its staged path (small files on a thread of their own,
// while the next transfer runs) and records it in the temporary list, whose lines go out
// once a frame. The disk is flushed in the background as bytes land, so that the switch's
// flush finds little left to write. Where the server's packs hold runs of the wait list
// (pack_pieces.h), a transfer fetches a piece of a pack by range instead of one file, and
// its files land and are recorded one by one; a file a piece could not deliver goes back to
// be fetched alone, by whichever transfer is free first.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "hotlaunch/platform/task.h"
#include "hotlaunch/update/pack_pieces.h"
#include "hotlaunch/update/res_info.h"
#include "hotlaunch/update/update_context.h"
#include "hotlaunch/update/wait_list.h"

namespace hotlaunch::update {

// How far the file loop of a pass has got; hosts show it beside the label.
struct FilesProgress {
  int32_t filesTotal = 0;  // files on the wait list
  int32_t filesDone = 0;   // files landed so far
  int64_t bytesTotal = 0;  // their sizes as the manifest lists them
  int64_t bytesDone = 0;   // of the landed files, and received so far of the current one
  std::string current;     // manifest path of the file being fetched
  bool fetching = false;   // while the file loop runs
};

class FileLoop {
 public:
  // Attempts per content file before the loop gives it up, and the pause before a retry
  // (real seconds, growing with each attempt).
  static constexpr int kMaxFileAttempts = 3;
  static constexpr double kRetryPauseSeconds = 0.5;
  // This many files in a row that failed every attempt mean the host is gone: the loop
  // stops there and the next launch resumes.
  static constexpr int kMaxFailedFilesInARow = 3;
  static constexpr int kMaxDownloadsInFlight = 64;
  // Files up to this size are held in memory while they stream in and written by a thread
  // of their own once checked (at most two per transfer in flight); larger ones stream
  // into their temporary file.
  static constexpr int32_t kLandElsewhereBytes = 256 << 10;

  // The counters the launcher shows the game: files on the wait list after the one being
  // started, and files completed.
  struct Counters {
    int32_t& waiting;
    int32_t& done;
  };

  // `plan`, `progress` and `staged` must outlive the loop; the manifest path of every file
  // the loop stages goes into `staged`.
  FileLoop(const UpdateContext& context, const WaitList& plan, FilesProgress& progress,
           Counters counters, std::unordered_set<std::string>& staged);
  ~FileLoop();
  FileLoop(const FileLoop&) = delete;
  FileLoop& operator=(const FileLoop&) = delete;

  // Fetches every file of `waitList` (which must outlive the task) into the staging
  // folder; the number of files on it, or -1 when nothing could be recorded. A file that
  // failed its attempts is not counted in `done`.
  platform::Task<int32_t> Run(const std::vector<ResInfo>& waitList);

 private:
  enum class Outcome { Landed, Failed, Refused };
  struct Shared;
  class Transfer;
  struct Attempt;

  platform::Task<void> Worker(Shared& run);
  platform::Task<void> TakeFiles(Shared& run, Transfer& transfer);
  // Wait-list entry `i` alone, after the files before it of the same name.
  platform::Task<void> TakeFile(int32_t i, Shared& run, Transfer& transfer);
  platform::Task<void> FlushEachFrame(Shared& run);
  // One file with its attempts; `transfer` is held when it starts and given back once the
  // last attempt's bytes are in.
  platform::Task<Outcome> FetchFile(const ResInfo& entry, Shared& run, Transfer& transfer);
  // One transfer of the whole file; the handler holds the checked file when it succeeded.
  platform::Task<bool> TransferOnce(const ResInfo& entry, const std::string& address,
                                    Attempt& attempt);
  // Puts the checked file in place; false (logged) when the file system failed.
  platform::Task<bool> Land(Attempt& attempt, Shared& run, const std::string& address);
  // Fetches the patch and rebuilds the file from the recorded release's copy; false when
  // it could not, and the file is then fetched whole.
  platform::Task<bool> FetchPatch(const ResInfo& entry, const PatchInfo& patch, Shared& run);
  // Fetches `piece` with one ranged request (on `transfer`, given back once its bytes are
  // in) and lands each file whose slice checks out; the others go back to be fetched alone.
  platform::Task<void> FetchPiece(const PackPiece& piece, Shared& run, Transfer& transfer);
  // The file is staged: its line, the counters, the progress.
  void Record(const ResInfo& entry, int64_t bytes, Shared& run, const std::string& how);
  // Makes the folder of `storagePath` (relative to storage) once a loop, none of it a link;
  // the link in the way, if any.
  std::optional<std::string> PrepareFolder(std::string_view storagePath);

  const UpdateContext& context_;
  const WaitList& plan_;
  FilesProgress& progress_;
  Counters counters_;
  std::unordered_set<std::string> readyFolders_;
  std::unordered_set<std::string>& staged_;
};

// A line of the temporary list.
std::string TempListLine(std::string_view path, std::string_view md5);

}  // namespace hotlaunch::update
