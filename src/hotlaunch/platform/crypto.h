#pragma once
// Digests.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

// The MD5 digest of `bytes` as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

class CipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cipher works through its input in pieces of this many bytes: the library beneath
// takes lengths as int, and inputs of any length (4 GiB and more) are whole messages.
inline constexpr size_t kCipherPieceBytes = size_t{1} << 30;

// AES-128-CBC with PKCS#7 padding. `key` and `iv` are 16 bytes each (std::invalid_argument
// otherwise). Decrypting fills one output buffer as long as the input and trims it in place,
// so the input and that buffer are all it holds. CipherError for a ciphertext whose length
// is not a positive multiple of 16 or whose padding is wrong. `pieceBytes` (a positive
// multiple of 16) changes only how the work is cut up, never the result.
std::string AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain,
                          size_t pieceBytes = kCipherPieceBytes);
std::string AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher,
                          size_t pieceBytes = kCipherPieceBytes);

// MD5 over bytes that arrive in pieces.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* data, size_t length);
  // 32 lowercase hexadecimal digits; the digest cannot be updated afterwards.
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// MD5 computed on a thread of its own while the caller goes on with its I/O: Update copies
// the bytes into one of a few reused buffers and returns; FinishHex waits for the rest.
// At most kBuffers pieces of kPieceSize bytes are pending, so memory stays bounded.
class BackgroundMd5 {
 public:
  static constexpr size_t kPieceSize = 1 << 20;
  static constexpr size_t kBuffers = 4;
  // The first bytes, up to this many, are hashed inline.
  static constexpr size_t kInlineLimit = 4 << 20;

  BackgroundMd5();
  ~BackgroundMd5();
  BackgroundMd5(const BackgroundMd5&) = delete;
  BackgroundMd5& operator=(const BackgroundMd5&) = delete;
  void Update(const void* data, size_t length);
  std::string FinishHex();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  size_t inlineBytes_ = 0;
};

}  // namespace hotlaunch::platform
