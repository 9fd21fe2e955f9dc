// Base64 and percent-decoding: any text decodes or is refused with Base64Error, and the
// encoders' output decodes back to the bytes they were given.
#include "fuzz_input.h"
#include "hotlaunch/platform/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  const std::string_view input = fuzz::AsText(data, size);
  try {
    std::string decoded = platform::Base64Decode(input);
    fuzz::Check(decoded.size() <= input.size() / 4 * 3, "Base64 gives three bytes per four");
  } catch (const platform::Base64Error&) {
  }
  fuzz::Check(platform::Base64Decode(platform::Base64Encode(input)) == input,
              "Base64 decodes what it encoded");

  std::string plus = platform::PercentDecode(input);
  std::string plain = platform::PercentDecode(input, false);
  fuzz::Check(plus.size() <= input.size() && plain.size() == plus.size(),
              "percent-decoding never lengthens a text");
  fuzz::Check(platform::PercentDecode(platform::EscapeDataString(input)) == input,
              "percent-decoding undoes the escape");
  return 0;
}
