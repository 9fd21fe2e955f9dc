#pragma once
// Patches between two versions of a file: the new bytes compressed with the old ones as
// their reference, so that what the two share costs almost nothing. The desktop build
// makes and applies them with zstd's reference-prefix mode (the format of
// "zstd --patch-from").
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

class PatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A patch that turns `reference` into `target`, compressed at `level` (1 to 19).
std::string MakePatch(std::string_view reference, std::string_view target, int level);

// Rebuilds a patch's target, fed in pieces as they arrive. The reference and the output
// are used in place, never copied, and the decoder keeps no window of its own: with both
// mapped from files, memory stays small however large the files are. Both must outlive
// the applier.
class PatchApplier {
 public:
  virtual ~PatchApplier() = default;
  // Decodes a piece. PatchError for bytes that are not a patch, a patch whose target does
  // not fit the output, or bytes after its end.
  virtual void Feed(std::string_view piece) = 0;
  // How many bytes of the output are written, from its start.
  virtual size_t Produced() const = 0;
  // Whether the patch has ended.
  virtual bool Complete() const = 0;
};

// `output` is exactly as long as the target is expected to be.
std::unique_ptr<PatchApplier> NewPatchApplier(std::string_view reference, char* output,
                                              size_t outputSize);

}  // namespace hotlaunch::platform
