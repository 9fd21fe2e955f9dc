// Device profiles (run --device): bad text is a DeviceProfileError naming the file,
// nothing else. Long runs are expanded (fuzz_input.h).
#include "fuzz_input.h"
#include "hotlaunch/ports/desktop/device_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  try {
    platform::ParseDeviceProfile(fuzz::Expand(fuzz::AsText(data, size)), "fuzz.json");
  } catch (const platform::DeviceProfileError& e) {
    fuzz::Check(std::string_view(e.what()).rfind("device profile fuzz.json: ", 0) == 0,
                "the error names the file");
  }
  return 0;
}
