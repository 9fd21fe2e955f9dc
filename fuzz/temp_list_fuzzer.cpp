// The temporary list as a crash may leave it: the torn last line is cut, then the rest is
// read by the manifest rule.
#include "fuzz_input.h"
#include "hotlaunch/update/update_pass.h"

namespace {
using namespace hotlaunch;

struct NoObserver : update::UpdateObserver {
  void EnterStep(update::LoadDllStep) override {}
  void FinishStep(update::LoadDllStep) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stored = fuzz::AsText(data, size);
  const std::string_view whole = update::WithoutTornLine(stored);
  fuzz::Check(stored.substr(0, whole.size()) == whole, "the cut keeps the list's beginning");
  // Otherwise every launch after a crash would cut a little more of the list away.
  fuzz::Check(update::WithoutTornLine(whole) == whole, "a list cut once is not cut again");
  NoObserver observer;
  update::UpdatePass pass(observer);
  update::ResMap map;
  pass.LoadResourceMap(whole, map);
  return 0;
}
