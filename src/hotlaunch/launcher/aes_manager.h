#pragma once
// The asset cipher of the code bundles: AES-128-CBC, PKCS#7, one key and one vector,
// both settings of the build (HOTLAUNCH_AES_KEY / HOTLAUNCH_AES_IV) that the content
// pipeline shares. Every bad input is an exception; nothing is logged here.
#include <string>
#include <string_view>

namespace hotlaunch::launcher {

class AESManager {
 public:
  AESManager() = default;

  static const std::string& Key();
  static const std::string& IV();

  // platform::CipherError for a ciphertext that is not a positive multiple of 16 long or
  // whose padding is wrong.
  static std::string Encrypt(std::string_view plainBytes);
  static std::string Decrypt(std::string_view encryptedBytes);
  // Decrypts where the bytes lie; on an error they are left as they were.
  static void DecryptInPlace(std::string& encryptedBytes);
  // Text forms: Base64 of the ciphertext of the UTF-8 bytes. platform::Base64Error for text
  // that is not Base64.
  static std::string EncryptText(std::string_view plainText);
  static std::string DecryptText(std::string_view encryptedText);
};

}  // namespace hotlaunch::launcher
