#pragma once
// Digests and the bundle cipher.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

// The MD5 digest of `bytes` as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view bytes);
// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

class CipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cipher works through its input in pieces of this many bytes: the library beneath
// takes lengths as int, and inputs of any length (4 GiB and more) are whole messages.
inline constexpr size_t kCipherPieceBytes = size_t{1} << 30;

// AES-128-CBC with PKCS#7 padding. `key` and `iv` are 16 bytes each (std::invalid_argument
// otherwise). CipherError for a ciphertext whose length is not a positive multiple of 16 or
// whose padding is wrong. `pieceBytes` (a positive multiple of 16) changes only how the
// work is cut up, never the result.
std::string AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain,
                          size_t pieceBytes = kCipherPieceBytes);
// Decrypts into an output of its own that starts as a copy of the input (never zero-filled
// first) and is trimmed in place: the input and that output are all it holds.
std::string AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher,
                          size_t pieceBytes = kCipherPieceBytes);
// Decrypts `bytes` where they lie and trims them to the message: no second buffer at all.
// On a CipherError `bytes` hold the ciphertext again, exactly as they were.
void AesCbcDecryptInPlace(std::string_view key, std::string_view iv, std::string& bytes,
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

// SHA-256 over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t length);
  // 64 lowercase hexadecimal digits; the digest cannot be updated afterwards.
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// MD5, and SHA-256 when asked for, computed on threads of their own while the caller goes
// on with its I/O: Update copies the bytes once into one of a few reused buffers and
// returns; each digest reads that copy on its own thread, so the two run side by side and
// the bytes are read from the caller once. Finish waits for the rest. At most kBuffers
// pieces of kPieceSize bytes are pending, so memory stays bounded.
class BackgroundDigests {
 public:
  static constexpr size_t kPieceSize = 512 << 10;
  static constexpr size_t kBuffers = 2;
  // The first bytes, up to this many, are hashed inline.
  static constexpr size_t kInlineLimit = 4 << 20;

  struct Digests {
    std::string md5;     // 32 lowercase hexadecimal digits
    std::string sha256;  // 64 of them; empty unless asked for
  };

  explicit BackgroundDigests(bool withSha256 = false);
  ~BackgroundDigests();
  BackgroundDigests(const BackgroundDigests&) = delete;
  BackgroundDigests& operator=(const BackgroundDigests&) = delete;
  void Update(const void* data, size_t length);
  Digests Finish();
  // The MD5 alone.
  std::string FinishHex() { return Finish().md5; }

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  size_t inlineBytes_ = 0;
};

// What the streaming download always computed: the MD5 alone.
using BackgroundMd5 = BackgroundDigests;

}  // namespace hotlaunch::platform
