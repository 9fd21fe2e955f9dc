// Digests on OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hotlaunch/platform/crypto.h"

namespace hotlaunch::platform {

namespace {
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
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  return Hex(digest, size);
}

namespace {
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

void CheckKey(std::string_view key, std::string_view iv) {
  if (key.size() != 16 || iv.size() != 16)
    throw std::invalid_argument("AES-128 needs a 16-byte key and a 16-byte vector");
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// EVP takes lengths as int: longer inputs go through in pieces, each a whole number of
// blocks, so the output is the same as from one call.
template <class Update>
void UpdateInPieces(std::string_view in, unsigned char* out, size_t& written, size_t pieceBytes,
                    Update update) {
  if (pieceBytes == 0 || pieceBytes % 16 != 0 ||
      pieceBytes > static_cast<size_t>(std::numeric_limits<int>::max()) - 32)
    throw std::invalid_argument("AES: the piece size must be a positive multiple of 16");
  for (size_t at = 0; at < in.size(); at += pieceBytes) {
    const size_t n = std::min(pieceBytes, in.size() - at);
    int piece = 0;
    if (update(out + written, &piece, Bytes(in) + at, static_cast<int>(n)) != 1)
      throw CipherError("AES: the cipher failed");
    written += static_cast<size_t>(piece);
  }
}
}  // namespace

std::string AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain,
                          size_t pieceBytes) {
  CheckKey(key, iv);
  CipherContext c;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, Bytes(key), Bytes(iv)) != 1)
    throw CipherError("AES: cannot start encrypting");
  std::string out(plain.size() / 16 * 16 + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t written = 0;
  UpdateInPieces(plain, o, written, pieceBytes,
                 [&](unsigned char* to, int* n, const unsigned char* from, int length) {
                   return EVP_EncryptUpdate(c.ctx, to, n, from, length);
                 });
  int last = 0;
  if (EVP_EncryptFinal_ex(c.ctx, o + written, &last) != 1)
    throw CipherError("AES: encrypting failed");
  out.resize(written + static_cast<size_t>(last));
  return out;
}

std::string AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher,
                          size_t pieceBytes) {
  CheckKey(key, iv);
  if (cipher.empty() || cipher.size() % 16 != 0)
    throw CipherError("AES: the ciphertext length " + std::to_string(cipher.size()) +
                      " is not a positive multiple of 16");
  CipherContext c;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, Bytes(key), Bytes(iv)) != 1)
    throw CipherError("AES: cannot start decrypting");
  std::string out(cipher.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t written = 0;
  // Decrypting holds the last block back until the next piece or the end, so each piece
  // writes at most what came in: the output never runs past the input's length.
  UpdateInPieces(cipher, o, written, pieceBytes,
                 [&](unsigned char* to, int* n, const unsigned char* from, int length) {
                   return EVP_DecryptUpdate(c.ctx, to, n, from, length);
                 });
  int last = 0;
  if (EVP_DecryptFinal_ex(c.ctx, o + written, &last) != 1)
    throw CipherError("AES: bad padding (a wrong key, or not an encrypted bundle)");
  out.resize(written + static_cast<size_t>(last));  // shrinks in place
  return out;
}

struct Md5::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
}

Md5::~Md5() = default;

void Md5::Update(const void* data, size_t length) {
  if (EVP_DigestUpdate(state_->ctx, data, length) != 1) throw std::runtime_error("MD5 failed");
}

std::string Md5::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &size) != 1) throw std::runtime_error("MD5 failed");
  return Hex(digest, size);
}

struct BackgroundMd5::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<uint8_t[]>> free;
  std::deque<std::pair<std::unique_ptr<uint8_t[]>, size_t>> pending;
  bool finishing = false;
  Md5 md5;
  std::thread worker;

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return finishing || !pending.empty(); });
      if (pending.empty()) return;
      auto piece = std::move(pending.front());
      pending.pop_front();
      lock.unlock();
      md5.Update(piece.first.get(), piece.second);
      lock.lock();
      free.push_back(std::move(piece.first));
      changed.notify_all();
    }
  }
};

BackgroundMd5::BackgroundMd5() : shared_(std::make_unique<Shared>()) {}

BackgroundMd5::~BackgroundMd5() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->finishing = true;
    shared_->pending.clear();
  }
  shared_->changed.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
}

void BackgroundMd5::Update(const void* data, size_t length) {
  auto* bytes = static_cast<const uint8_t*>(data);
  // Small files are hashed right here: a thread pays off only for large ones.
  if (!shared_->worker.joinable()) {
    if (inlineBytes_ + length <= kInlineLimit) {
      shared_->md5.Update(bytes, length);
      inlineBytes_ += length;
      return;
    }
    for (size_t i = 0; i < kBuffers; ++i) shared_->free.emplace_back(new uint8_t[kPieceSize]);
    shared_->worker = std::thread([s = shared_.get()] { s->Run(); });
  }
  while (length > 0) {
    size_t n = std::min(length, kPieceSize);
    std::unique_ptr<uint8_t[]> buffer;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait(lock, [&] { return !shared_->free.empty(); });
      buffer = std::move(shared_->free.back());
      shared_->free.pop_back();
    }
    std::memcpy(buffer.get(), bytes, n);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->pending.emplace_back(std::move(buffer), n);
    }
    shared_->changed.notify_all();
    bytes += n;
    length -= n;
  }
}

std::string BackgroundMd5::FinishHex() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->finishing = true;
  }
  shared_->changed.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
  return shared_->md5.FinishHex();
}

}  // namespace hotlaunch::platform
