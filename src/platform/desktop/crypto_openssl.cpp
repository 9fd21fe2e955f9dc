// Digests on OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/crypto.h"

namespace hotlaunch::platform {

namespace {
// Writes two digits per byte, high half first, so the byte 0x0A becomes "0a" and keeps its leading
// zero.
std::string Hex(const unsigned char* digest, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}
}  // namespace

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // OpenSSL sets size to the bytes it wrote, 16 for MD5, so the text has 32 digits although the
  // buffer has room for larger digests.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  return Hex(digest, size);
}

// Owns the OpenSSL context; EVP_MD_CTX_free accepts null, so a failed allocation needs no special
// case.
struct Md5::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  // When this throws, ~Md5 does not run, but the finished member state_ is destroyed and frees the
  // context.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
}

// Defaulted here because deleting a State needs its complete type.
Md5::~Md5() = default;

void Md5::Update(const void* data, size_t length) {
  if (EVP_DigestUpdate(state_->ctx, data, length) != 1) throw std::runtime_error("MD5 failed");
}

std::string Md5::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Finalizing ends the running digest, so this comes once, after the last Update.
  if (EVP_DigestFinal_ex(state_->ctx, digest, &size) != 1) throw std::runtime_error("MD5 failed");
  return Hex(digest, size);
}

}  // namespace hotlaunch::platform
