// The manifest reader ("dllfiles.txt", "updatedllfiles.txt" and the temporary list share
// one reading rule), with the storage-path rule applied to every path it reads.
#include <string_view>

#include "fuzz_input.h"
#include "hotlaunch/update/update_pass.h"

namespace {
using namespace hotlaunch;

struct NoObserver : update::UpdateObserver {
  void EnterStep(update::LoadDllStep) override {}
  void FinishStep(update::LoadDllStep) override {}
};

// Compares whole steps between slashes, so "a/../b" is caught while "a..b" and "..." pass.
bool HasParentStep(std::string_view path) {
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // On the last step slash is npos; substr clamps the oversized count to the end, so "a/.." is
    // still caught before the npos return.
    if (path.substr(start, slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NoObserver observer;
  update::UpdatePass pass(observer);
  update::ResMap map;
  // No try block here: an exception thrown for malformed text would end the run as a crash.
  pass.LoadResourceMap(fuzz::AsText(data, size), map);
  for (const auto& [path, info] : map) {
    fuzz::Check(path == info.md5Path, "an entry is keyed by its path");
    // The map can hold paths the storage rule refuses; the checks below bind only those it
    // accepts.
    if (!update::UpdatePass::IsStoragePath(path)) continue;
    fuzz::Check(!path.empty() && path.front() != '/', "a storage path is relative");
    fuzz::Check(!HasParentStep(path), "a storage path has no \"..\" step");
    fuzz::Check(path.find('\\') == std::string_view::npos, "a storage path has no backslash");
  }
  return 0;
}
