// The desktop host's native script (--native-script): a bad line is a NativeScriptError,
// nothing else.
#include "fuzz_input.h"
#include "hotlaunch/ports/desktop/native_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  platform::NativeScript script;
  try {
    script.AddScript(fuzz::AsText(data, size), "fuzz");
  } catch (const platform::NativeScriptError&) {
  }
  return 0;
}
