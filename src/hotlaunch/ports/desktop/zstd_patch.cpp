// Patches with zstd: the reference is the frame's prefix, and the decoder writes straight
// into the caller's output (stable output buffer), so it allocates no window.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <algorithm>

#include "hotlaunch/platform/patch.h"

namespace hotlaunch::platform {

namespace {
// The largest window a patch may ask for: the reference and the target together must fit
// in it, and the decoder allocates nothing for it.
constexpr int kMaxWindowLog = 31;

void Check(size_t result, const char* what) {
  if (ZSTD_isError(result)) throw PatchError(std::string(what) + ": " + ZSTD_getErrorName(result));
}

// The window log that covers `bytes`, within the bounds zstd takes.
int WindowLogFor(size_t bytes) {
  int log = ZSTD_WINDOWLOG_MIN;
  while (log < kMaxWindowLog && (size_t{1} << log) < bytes) ++log;
  return log;
}

class ZstdPatchApplier : public PatchApplier {
 public:
  ZstdPatchApplier(std::string_view reference, char* output, size_t outputSize)
      : reference_(reference), out_{output, outputSize, 0} {
    dctx_ = ZSTD_createDCtx();
    if (!dctx_) throw PatchError("patch: out of memory");
    Check(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kMaxWindowLog), "patch");
    Check(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_stableOutBuffer, 1), "patch");
    Check(ZSTD_DCtx_refPrefix(dctx_, reference_.data(), reference_.size()), "patch");
  }
  ~ZstdPatchApplier() override { ZSTD_freeDCtx(dctx_); }
  ZstdPatchApplier(const ZstdPatchApplier&) = delete;
  ZstdPatchApplier& operator=(const ZstdPatchApplier&) = delete;

  void Feed(std::string_view piece) override {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    while (in.pos < in.size) {
      if (complete_) throw PatchError("patch: bytes after its end");
      size_t hint = ZSTD_decompressStream(dctx_, &out_, &in);
      Check(hint, "patch");
      if (hint == 0) complete_ = true;
      // A full output with input left over: the target is longer than expected.
      if (!complete_ && out_.pos == out_.size && in.pos < in.size)
        throw PatchError("patch: its target is longer than the file it should make");
    }
  }
  size_t Produced() const override { return out_.pos; }
  bool Complete() const override { return complete_; }

 private:
  std::string_view reference_;
  ZSTD_outBuffer out_;
  ZSTD_DCtx* dctx_ = nullptr;
  bool complete_ = false;
};
}  // namespace

std::string MakePatch(std::string_view reference, std::string_view target, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) throw PatchError("patch: out of memory");
  struct Free {
    ZSTD_CCtx* c;
    ~Free() { ZSTD_freeCCtx(c); }
  } freeing{cctx};
  Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level), "patch");
  // The window spans the reference and the target, so every part of the old file can be
  // referred to; long-distance matching finds what moved far (as --patch-from does).
  Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog,
                               WindowLogFor(std::max(reference.size(), target.size()) + 1)),
        "patch");
  Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1), "patch");
  Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), "patch");
  Check(ZSTD_CCtx_setPledgedSrcSize(cctx, target.size()), "patch");
  Check(ZSTD_CCtx_refPrefix(cctx, reference.data(), reference.size()), "patch");
  std::string out(ZSTD_compressBound(target.size()), '\0');
  size_t written = ZSTD_compress2(cctx, out.data(), out.size(), target.data(), target.size());
  Check(written, "patch");
  out.resize(written);
  return out;
}

std::unique_ptr<PatchApplier> NewPatchApplier(std::string_view reference, char* output,
                                              size_t outputSize) {
  return std::make_unique<ZstdPatchApplier>(reference, output, outputSize);
}

}  // namespace hotlaunch::platform
