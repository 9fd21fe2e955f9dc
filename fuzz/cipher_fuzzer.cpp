// The asset cipher's decryption of code bundles: any bytes decrypt or are refused with
// CipherError, and what it encrypts it decrypts again.
#include "fuzz_input.h"
#include "hotlaunch/platform/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  static constexpr std::string_view kKey = "fuzz-key-16bytes";
  static constexpr std::string_view kIv = "fuzz-vector-16by";
  const std::string_view input = fuzz::AsText(data, size);
  try {
    std::string plain = platform::AesCbcDecrypt(kKey, kIv, input);
    fuzz::Check(plain.size() < input.size() && input.size() - plain.size() <= 16,
                "PKCS#7 removes 1 to 16 bytes");
  } catch (const platform::CipherError&) {
  }
  fuzz::Check(
      platform::AesCbcDecrypt(kKey, kIv, platform::AesCbcEncrypt(kKey, kIv, input)) == input,
      "the cipher decrypts what it encrypted");
  return 0;
}
