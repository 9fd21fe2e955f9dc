/*
 * Plans ranged requests over packs, receives the answer to one of them, and cuts it into staged
 * files. PackPieces is built once from the wait list, and StartingAt then tells a caller walking
 * that list where a piece begins. PieceDownloadHandler gathers that piece in memory and keeps the
 * first reason to reject it; Failure() has to be read before TakeBytes() is used, because a
 * rejected body is emptied. LandSlices takes such bytes and records an outcome per file, so one
 * bad slice does not stop its neighbours.
 */
#include "hotlaunch/update/pack_pieces.h"

#include <algorithm>
#include <unordered_map>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/update/storage_paths.h"

namespace hotlaunch::update {

PackPieces::PackPieces(const std::vector<ResInfo>& waitList, const WaitList& plan, int inFlight) {
  if (!plan.HasPacks()) return;
  const auto count = static_cast<int32_t>(waitList.size());
  std::unordered_map<std::string, int> names;
  // Counted in a pass of its own, so that the next loop can leave out every holder of a shared
  // name, the first one included.
  for (const ResInfo& entry : waitList) ++names[SameFileKey(entry.md5Path)];
  std::vector<const PackedFile*> packed(waitList.size(), nullptr);
  // Decides the piece size: 4 MiB of packed files with 4 in flight give 4 MiB / 8 = 512 KiB, while
  // 16 MiB would give 2 MiB and is held to kMaxPieceBytes.
  int64_t packedBytes = 0;
  for (int32_t i = 0; i < count; ++i) {
    const ResInfo& entry = waitList[static_cast<size_t>(i)];
    if (names[SameFileKey(entry.md5Path)] != 1) continue;
    packed[static_cast<size_t>(i)] = plan.PackedAt(entry);
    if (packed[static_cast<size_t>(i)]) packedBytes += entry.size;
  }
  // Several pieces per transfer, so that the last ones end about together.
  const int64_t target = std::clamp<int64_t>(packedBytes / (2 * std::max(inFlight, 1)),
                                             kMinPieceBytes, kMaxPieceBytes);
  PackPiece piece;
  // Runs below kMinFiles are dropped here, as is the empty piece of the first round; their entries
  // get no mark in startingAt_.
  auto close = [this, &piece] {
    if (piece.files.size() >= kMinFiles) pieces_.push_back(std::move(piece));
    piece = PackPiece();
  };
  for (int32_t i = 0; i < count; ++i) {
    const PackedFile* f = packed[static_cast<size_t>(i)];
    // A file joins the piece before it when it follows it in the same pack, after a small
    // gap at most, and the piece stays within its size.
    const bool joins = f && !piece.files.empty() && f->pack == piece.pack &&
                       f->offset > piece.last && f->offset - piece.last - 1 <= kMaxGapBytes &&
                       f->offset + f->size - piece.first <= target;
    // An entry outside the packs closes the piece too, which keeps the indexes in a piece
    // consecutive, as begin() and end() assume.
    if (!joins) close();
    if (!f) continue;
    // The target is tested only on joining. A file larger than it opens a piece alone, nothing can
    // join it, and close() drops it as a run of one.
    if (piece.files.empty()) {
      piece.pack = f->pack;
      piece.first = f->offset;
    }
    piece.files.push_back({i, f->offset, static_cast<int32_t>(f->size)});
    piece.last = f->offset + f->size - 1;
  }
  close();
  // Holds positions rather than pointers, so a copied or moved PackPieces still finds its own
  // pieces.
  startingAt_.assign(waitList.size(), 0);
  for (size_t p = 0; p < pieces_.size(); ++p)
    startingAt_[static_cast<size_t>(pieces_[p].begin())] = static_cast<int32_t>(p + 1);
}

const PackPiece* PackPieces::StartingAt(int32_t index) const {
  // When the plan has no packs, startingAt_ is empty and every index ends here.
  if (index < 0 || static_cast<size_t>(index) >= startingAt_.size()) return nullptr;
  const int32_t p = startingAt_[static_cast<size_t>(index)];
  return p ? &pieces_[static_cast<size_t>(p - 1)] : nullptr;
}

size_t PackPieces::files() const {
  size_t n = 0;
  for (const PackPiece& p : pieces_) n += p.files.size();
  return n;
}

PieceDownloadHandler::PieceDownloadHandler(const platform::HttpRequest& request,
                                           const PackPiece& piece,
                                           std::function<void(int64_t)> onBytes)
    : request_(request),
      first_(piece.first),
      expected_(piece.Bytes()),
      onBytes_(std::move(onBytes)) {
  bytes_.reserve(static_cast<size_t>(expected_));
}

// The first reason stays, since later ones mostly follow from it. The swap gives the buffer's
// memory back, which clear() need not do.
void PieceDownloadHandler::Fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  std::string().swap(bytes_);
}

// A 200 for a range from byte 0 passes for now, because the pack may be exactly as long as the
// range; the length checks decide.
bool PieceDownloadHandler::StatusFits() {
  if (!failure_.empty()) return false;
  const long status = request_.responseCode();
  if (status == 206 || (status == 200 && first_ == 0)) return true;
  if (status == 200) ignoredRange_ = true;
  Fail("the host answered " + std::to_string(status) + " to a range request");
  return false;
}

// Can only record a refusal; the transfer stops when ReceiveData next returns false.
void PieceDownloadHandler::ReceiveContentLength(uint64_t length) {
  if (!StatusFits()) return;
  if (length == static_cast<uint64_t>(expected_)) return;
  // More than was asked for: the whole pack, or a host that does not keep to ranges. (Less
  // is what a host answers for a range past the pack's end: the index is wrong then.)
  if (length > static_cast<uint64_t>(expected_)) ignoredRange_ = true;
  Fail("the answer holds " + std::to_string(length) + " bytes, the range " +
       std::to_string(expected_));
}

bool PieceDownloadHandler::ReceiveData(const uint8_t* data, size_t length) {
  if (!StatusFits()) return false;
  // Tested before appending, so memory stays within the range even if no length was announced.
  if (static_cast<int64_t>(bytes_.size() + length) > expected_) {
    ignoredRange_ = true;
    Fail("the answer runs past the " + std::to_string(expected_) + " bytes of the range");
    return false;
  }
  bytes_.append(reinterpret_cast<const char*>(data), length);
  if (onBytes_) onBytes_(static_cast<int64_t>(length));
  return true;
}

void PieceDownloadHandler::CompleteContent() {
  // Set even for a refused answer: it says that the transfer ended, not that it succeeded.
  completed_ = true;
  if (!StatusFits()) return;
  if (static_cast<int64_t>(bytes_.size()) != expected_)
    Fail("the answer ended after " + std::to_string(bytes_.size()) + " of " +
         std::to_string(expected_) + " bytes");
}

std::string PieceDownloadHandler::Failure() const {
  if (!failure_.empty()) return failure_;
  if (!completed_) return "the transfer did not end";
  return {};
}

void LandSlices(platform::FileSystem& files, std::string_view bytes,
                std::vector<SliceLanding>& slices) {
  for (SliceLanding& s : slices) {
    // Needed because substr would quietly shorten a slice that runs over the end: at 900 with size
    // 200 in 1000 bytes, 1100 > 1000 is refused.
    if (s.at < 0 || s.size <= 0 || s.at + s.size > static_cast<int64_t>(bytes.size())) {
      s.failure = "its bytes lie outside the range";
      continue;
    }
    const std::string_view slice =
        bytes.substr(static_cast<size_t>(s.at), static_cast<size_t>(s.size));
    std::optional<std::string> sha;
    if (s.expected.signedAs) {
      platform::Sha256 digest;
      digest.Update(slice.data(), slice.size());
      sha = digest.FinishHex();
    }
    // Assigned on a match too, which clears any text the caller left there.
    s.failure = MismatchOf(s.expected, platform::Md5Hex(slice), sha, s.size);
    if (!s.failure.empty()) continue;
    const std::string temp = s.stagedPath + ".temp";
    try {
      // As a single small file lands: written beside its staged path, then renamed.
      std::unique_ptr<platform::WritableFile> out = files.OpenEmpty(temp);
      out->Write(slice);
      out->Close();
      files.MoveFile(temp, s.stagedPath);
    } catch (const std::exception& e) {
      s.failure = e.what();
      // A failed removal is ignored, so that the first error stays the reported one and the
      // remaining slices still get their turn.
      try {
        files.DeleteFile(temp);
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace hotlaunch::update
