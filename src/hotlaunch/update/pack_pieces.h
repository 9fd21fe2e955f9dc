#pragma once
// Packs in the file loop: runs of wait-list entries that lie close together in one pack
// become pieces, each fetched with one ranged request instead of a request per file. A
// piece's bytes are held in memory (at most kMaxPieceBytes) and each file's slice is
// checked against what the file must be, as a single file's bytes are, before it lands at
// its staged path. Nothing the index says is trusted: a slice whose digest or size does
// not match, a pack that is missing, short or served whole, only sends its files back to
// be fetched one by one.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/update/expected.h"
#include "hotlaunch/update/res_info.h"
#include "hotlaunch/update/wait_list.h"

namespace hotlaunch::update {

struct PackPiece {
  struct File {
    int32_t index = 0;   // on the wait list
    int64_t offset = 0;  // in the pack
    int32_t size = 0;
  };
  std::string pack;   // its path in the content tree
  int64_t first = 0;  // the range of the pack, both ends included
  int64_t last = -1;
  std::vector<File> files;  // consecutive entries of the wait list, in pack order

  int64_t Bytes() const { return last - first + 1; }
  int32_t begin() const { return files.front().index; }
  int32_t end() const { return files.back().index + 1; }
};

class PackPieces {
 public:
  // A piece holds at most this many bytes (what one transfer keeps in memory), and at least
  // about this many where the files allow.
  static constexpr int64_t kMaxPieceBytes = 1 << 20;
  static constexpr int64_t kMinPieceBytes = 64 << 10;
  // Bytes between two needed files that a piece fetches rather than split in two.
  static constexpr int64_t kMaxGapBytes = 64 << 10;
  // A run shorter than this is fetched file by file.
  static constexpr size_t kMinFiles = 2;

  PackPieces() = default;
  // Pieces from the entries of `waitList` that `plan` finds in packs, sized so that
  // `inFlight` transfers each get several. Entries that share a name in storage (as
  // SameFileKey has it) stay single, so that no two transfers write one staged file.
  PackPieces(const std::vector<ResInfo>& waitList, const WaitList& plan, int inFlight);

  // The piece that begins at wait-list entry `index`, if any.
  const PackPiece* StartingAt(int32_t index) const;
  bool empty() const { return pieces_.empty(); }
  size_t size() const { return pieces_.size(); }
  size_t files() const;
  const std::vector<PackPiece>& pieces() const { return pieces_; }

 private:
  std::vector<PackPiece> pieces_;
  std::vector<int32_t> startingAt_;  // per wait-list entry: piece + 1, or 0
};

// Receives the bytes of one piece into memory. Only a 206 with exactly the range's length
// is taken, or a 200 with that length for a range from the first byte (the whole pack); a
// host that answers anything else has its transfer stopped at the first byte.
class PieceDownloadHandler : public platform::DownloadHandler {
 public:
  // `request` must outlive the handler; `onBytes` is told of each piece as it arrives.
  PieceDownloadHandler(const platform::HttpRequest& request, const PackPiece& piece,
                       std::function<void(int64_t)> onBytes);

  void ReceiveContentLength(uint64_t length) override;
  bool ReceiveData(const uint8_t* data, size_t length) override;
  void CompleteContent() override;

  // After the request: empty when the bytes are the whole range, else why not.
  std::string Failure() const;
  // Why the handler stopped the transfer, if it did.
  const std::string& Refusal() const { return failure_; }
  // Whether the host answered with the whole pack, or more than the range, instead of the
  // range: then it will do so for every piece.
  bool IgnoredRange() const { return ignoredRange_; }
  std::string TakeBytes() { return std::move(bytes_); }

 private:
  bool StatusFits();
  void Fail(std::string why);

  const platform::HttpRequest& request_;
  int64_t first_ = 0;
  int64_t expected_ = 0;
  std::function<void(int64_t)> onBytes_;
  std::string bytes_;
  bool completed_ = false;
  bool ignoredRange_ = false;
  std::string failure_;
};

// One file of a piece as it lands: its slice of the piece's bytes and what it must be.
struct SliceLanding {
  std::string stagedPath;  // absolute
  Expected expected;
  int64_t at = 0;  // in the piece's bytes
  int32_t size = 0;
  std::string failure;  // after LandSlices: empty when it landed
};

// Checks each slice of `bytes` (MD5, and a signed release's SHA-256 and size) and puts the
// ones that match at their staged paths (written beside, then renamed, unsynced as every
// staged file). Makes no log lines and touches only the file system, so it may run on
// another thread.
void LandSlices(platform::FileSystem& files, std::string_view bytes,
                std::vector<SliceLanding>& slices);

}  // namespace hotlaunch::update
