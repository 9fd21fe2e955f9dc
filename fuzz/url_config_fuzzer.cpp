// The launcher configuration ("config.json"): bad text is a ConfigError, nothing else; long
// runs are expanded (fuzz_input.h).
#include "fuzz_input.h"
#include "hotlaunch/server/url_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  try {
    server::ParseURLConfig(fuzz::Expand(fuzz::AsText(data, size)));
  } catch (const server::ConfigError&) {
  }
  return 0;
}
