/*
 * Applies the build's one key and vector to AES-CBC for whole byte strings, in place, and for
 * Base64 text. The text forms are layers over the byte forms, so they share key, padding and
 * cipher errors.
 */
#include "hotlaunch/launcher/aes_manager.h"

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"

#ifndef HOTLAUNCH_AES_KEY
#error "the build sets HOTLAUNCH_AES_KEY"
#endif
#ifndef HOTLAUNCH_AES_IV
#error "the build sets HOTLAUNCH_AES_IV"
#endif
// The build hands each setting over byte by byte (cmake/hotlaunch_cipher.cmake).
static_assert(sizeof(HOTLAUNCH_AES_KEY) == 17 && sizeof(HOTLAUNCH_AES_IV) == 17,
              "the cipher's key and vector are 16 bytes each");

namespace hotlaunch::launcher {

const std::string& AESManager::Key() {
  // The explicit length keeps all 16 bytes even if one is zero, where a plain C string would end.
  static const std::string key(HOTLAUNCH_AES_KEY, 16);
  return key;
}

const std::string& AESManager::IV() {
  static const std::string iv(HOTLAUNCH_AES_IV, 16);
  return iv;
}

std::string AESManager::Encrypt(std::string_view plainBytes) {
  return platform::AesCbcEncrypt(Key(), IV(), plainBytes);
}

std::string AESManager::Decrypt(std::string_view encryptedBytes) {
  return platform::AesCbcDecrypt(Key(), IV(), encryptedBytes);
}

void AESManager::DecryptInPlace(std::string& encryptedBytes) {
  platform::AesCbcDecryptInPlace(Key(), IV(), encryptedBytes);
}

// Five bytes are padded to a 16-byte block, which becomes 24 Base64 characters.
std::string AESManager::EncryptText(std::string_view plainText) {
  return platform::Base64Encode(Encrypt(plainText));
}

std::string AESManager::DecryptText(std::string_view encryptedText) {
  return Decrypt(platform::Base64Decode(encryptedText));
}

}  // namespace hotlaunch::launcher
