// Digests and the bundle cipher of the web build, over nettle. The browser gives no
// threads here, so BackgroundDigests hashes as the bytes arrive, on the caller's thread.
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "hotlaunch/platform/crypto.h"

namespace hotlaunch::platform {

namespace {
// Two digits a byte, the high half first: 0xAF gives index 10, then 15, so "af".
std::string Hex(const uint8_t* bytes, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

const uint8_t* Bytes(const void* data) {
  return static_cast<const uint8_t*>(data);
}

// nettle takes the key and the vector as bare pointers and reads 16 bytes from each, so the sizes
// have to be checked before CbcInPlace runs.
void CheckKey(std::string_view key, std::string_view iv) {
  if (key.size() != 16 || iv.size() != 16)
    throw std::invalid_argument("AES-128 needs a 16-byte key and a 16-byte vector");
}

// CBC works on whole 16-byte blocks, so a piece may not end inside one; a size of 0 would keep the
// loop in CbcInPlace from moving on.
void CheckPiece(size_t pieceBytes) {
  if (pieceBytes == 0 || pieceBytes % 16 != 0)
    throw std::invalid_argument("AES: the piece size must be a positive multiple of 16");
}

// Padding adds at least one byte, so even an empty text encrypts to one block. Refusing an empty
// ciphertext here also lets UnpaddedLength read the last byte.
void CheckCipherLength(std::string_view cipher) {
  if (cipher.empty() || cipher.size() % 16 != 0)
    throw CipherError("AES: the ciphertext length " + std::to_string(cipher.size()) +
                      " is not a positive multiple of 16");
}

constexpr const char* kBadPadding = "AES: bad padding (a wrong key, or not an encrypted bundle)";

// nettle's block functions, with the signature its CBC mode calls.
void EncryptBlocks(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  aes128_encrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}
void DecryptBlocks(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  aes128_decrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}

// CBC over `bytes` where they lie (nettle's CBC works in place), piece by piece: the
// vector carries from one piece to the next, so the pieces change nothing of the result.
void CbcInPlace(std::string_view key, std::string_view iv, std::string& bytes, size_t pieceBytes,
                bool decrypt) {
  aes128_ctx ctx;
  // AES uses a different key schedule in each direction, so the context has to match the block
  // function passed below.
  if (decrypt)
    aes128_set_decrypt_key(&ctx, Bytes(key.data()));
  else
    aes128_set_encrypt_key(&ctx, Bytes(key.data()));
  // A copy, because nettle overwrites the vector with the last ciphertext block of each piece; the
  // caller's `iv` stays usable for a second pass.
  uint8_t vector[16];
  std::memcpy(vector, iv.data(), 16);
  auto* data = reinterpret_cast<uint8_t*>(bytes.data());
  for (size_t at = 0; at < bytes.size(); at += pieceBytes) {
    // The last piece may be shorter but is still whole blocks: 80 bytes in pieces of 32 go as 32,
    // 32 and 16.
    const size_t n = std::min(pieceBytes, bytes.size() - at);
    if (decrypt)
      cbc_decrypt(&ctx, DecryptBlocks, 16, vector, n, data + at, data + at);
    else
      cbc_encrypt(&ctx, EncryptBlocks, 16, vector, n, data + at, data + at);
  }
}

// The last byte says how many padding bytes there are, and each of them must hold that same
// number. A 16-byte text ending in 03 03 03 has length 13; one of sixteen 0x10 bytes has length 0.
// Anything else gives nullopt. `plain` must not be empty.
std::optional<size_t> UnpaddedLength(std::string_view plain) {
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > 16 || pad > plain.size()) return std::nullopt;
  for (size_t i = plain.size() - pad; i < plain.size(); ++i)
    if (static_cast<unsigned char>(plain[i]) != pad) return std::nullopt;
  return plain.size() - pad;
}
}  // namespace

std::string Md5Hex(std::string_view bytes) {
  Md5 md5;
  md5.Update(bytes.data(), bytes.size());
  return md5.FinishHex();
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.FinishHex();
}

std::string AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain,
                          size_t pieceBytes) {
  CheckKey(key, iv);
  CheckPiece(pieceBytes);
  // From 1 to 16, never 0: 5 bytes get 11 more, and 16 bytes get a whole block more, 32 in all.
  // Without that extra block, decryption could take the text's own last bytes for padding.
  const size_t pad = 16 - plain.size() % 16;
  std::string out(plain);
  out.append(pad, static_cast<char>(pad));
  CbcInPlace(key, iv, out, pieceBytes, false);
  return out;
}

std::string AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher,
                          size_t pieceBytes) {
  CheckKey(key, iv);
  CheckPiece(pieceBytes);
  CheckCipherLength(cipher);
  std::string out(cipher);
  CbcInPlace(key, iv, out, pieceBytes, true);
  std::optional<size_t> length = UnpaddedLength(out);
  if (!length) throw CipherError(kBadPadding);
  out.resize(*length);
  return out;
}

// Decrypts in the caller's buffer, which saves the second copy that AesCbcDecrypt makes. The
// checks throw before a byte is changed, and after bad padding the buffer holds the ciphertext
// again.
void AesCbcDecryptInPlace(std::string_view key, std::string_view iv, std::string& bytes,
                          size_t pieceBytes) {
  CheckKey(key, iv);
  CheckPiece(pieceBytes);
  CheckCipherLength(bytes);
  CbcInPlace(key, iv, bytes, pieceBytes, true);
  std::optional<size_t> length = UnpaddedLength(bytes);
  if (!length) {
    // Encrypting the blocks again gives back exactly the ciphertext that was there.
    CbcInPlace(key, iv, bytes, pieceBytes, false);
    throw CipherError(kBadPadding);
  }
  bytes.resize(*length);
}

// Taking the digest makes nettle start the context afresh, so later bytes would silently count
// towards a new message; `finished` lets Update throw instead.
struct Md5::State {
  md5_ctx ctx;
  bool finished = false;
};

Md5::Md5() : state_(std::make_unique<State>()) {
  md5_init(&state_->ctx);
}
Md5::~Md5() = default;

void Md5::Update(const void* data, size_t length) {
  if (state_->finished) throw std::logic_error("MD5: updated after its digest was taken");
  md5_update(&state_->ctx, length, Bytes(data));
}

// Marks the state before taking the digest, which closes the object to further Updates. The 16
// digest bytes come back as 32 hex digits.
std::string Md5::FinishHex() {
  state_->finished = true;
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&state_->ctx, sizeof digest, digest);
  return Hex(digest, sizeof digest);
}

struct Sha256::State {
  sha256_ctx ctx;
  bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  sha256_init(&state_->ctx);
}
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t length) {
  if (state_->finished) throw std::logic_error("SHA-256: updated after its digest was taken");
  sha256_update(&state_->ctx, length, Bytes(data));
}

// As with MD5, this ends the updates; 32 digest bytes become 64 hex digits.
std::string Sha256::FinishHex() {
  state_->finished = true;
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&state_->ctx, sizeof digest, digest);
  return Hex(digest, sizeof digest);
}

// `sha256` stays empty unless it was asked for, and Update and Finish then skip it.
struct BackgroundDigests::Shared {
  Md5 md5;
  std::optional<Sha256> sha256;
};

BackgroundDigests::BackgroundDigests(bool withSha256) : shared_(std::make_unique<Shared>()) {
  if (withSha256) shared_->sha256.emplace();
}
BackgroundDigests::~BackgroundDigests() = default;

// Both digests see the same bytes in the same order. The work is done when this returns, so the
// caller may reuse its buffer at once.
void BackgroundDigests::Update(const void* data, size_t length) {
  shared_->md5.Update(data, length);
  if (shared_->sha256) shared_->sha256->Update(data, length);
  inlineBytes_ += length;
}

// Ends both digests, after which Update throws. Without SHA-256, `out.sha256` keeps its initial
// value.
BackgroundDigests::Digests BackgroundDigests::Finish() {
  Digests out;
  out.md5 = shared_->md5.FinishHex();
  if (shared_->sha256) out.sha256 = shared_->sha256->FinishHex();
  return out;
}

}  // namespace hotlaunch::platform
