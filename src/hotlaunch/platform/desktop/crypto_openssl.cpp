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
// Each byte gives two digits, high nibble first, so 0xA5 becomes "a5". `size` is the length the
// digest call reported; the rest of the caller's larger buffer is not read.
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
  // EVP_Digest sets `size` to the digest's real length, 16 for MD5, while the buffer has room for
  // EVP's largest.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  return Hex(digest, size);
}

namespace {
// Owns the cipher context so that it is freed on the throwing paths too. ctx is null when the
// allocation failed, hence the test before each init call.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// The init calls take bare pointers and read 16 bytes through each, so the lengths have to be
// checked before them.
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
  // The output count of one call can exceed the piece by a held-back block; with 32 bytes kept
  // free below the int limit it still fits.
  if (pieceBytes == 0 || pieceBytes % 16 != 0 ||
      pieceBytes > static_cast<size_t>(std::numeric_limits<int>::max()) - 32)
    throw std::invalid_argument("AES: the piece size must be a positive multiple of 16");
  // With 32-byte pieces, 70 bytes go in as 32, 32 and 6. An empty input makes no call at all and
  // leaves everything to the caller's final step.
  for (size_t at = 0; at < in.size(); at += pieceBytes) {
    const size_t n = std::min(pieceBytes, in.size() - at);
    int piece = 0;
    if (update(out + written, &piece, Bytes(in) + at, static_cast<int>(n)) != 1)
      throw CipherError("AES: the cipher failed");
    // EVP buffers partial and held-back blocks, so the next output position comes from its own
    // count and not from `at`.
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
  // Padding adds 1 to 16 bytes, so there is always one block beyond the whole ones: 20 bytes need
  // 32, 32 need 48 and an empty text needs 16.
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
  // Even an empty message encrypts to one full block of padding, so an empty ciphertext cannot be
  // valid.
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
  // `last` is what remains of the final block without its padding. A 20-byte message comes as 32
  // bytes: the update writes 16, the final step 4, and the text is cut to 20.
  out.resize(written + static_cast<size_t>(last));  // shrinks in place
  return out;
}

namespace {
// One incremental EVP digest; `name` goes into the errors.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const char* name;
  DigestContext(const EVP_MD* md, const char* digestName) : name(digestName) {
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1)
      throw std::runtime_error(std::string(name) + " failed");
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  void Update(const void* data, size_t length) {
    if (EVP_DigestUpdate(ctx, data, length) != 1)
      throw std::runtime_error(std::string(name) + " failed");
  }
  std::string FinishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &size) != 1)
      throw std::runtime_error(std::string(name) + " failed");
    return Hex(digest, size);
  }
};
}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return Hex(digest, size);
}

// The header only declares State, which keeps the OpenSSL types out of it.
struct Md5::State : DigestContext {
  State() : DigestContext(EVP_md5(), "MD5") {}
};
Md5::Md5() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr can delete State only where the type is complete.
Md5::~Md5() = default;
void Md5::Update(const void* data, size_t length) {
  state_->Update(data, length);
}
std::string Md5::FinishHex() {
  return state_->FinishHex();
}

struct Sha256::State : DigestContext {
  State() : DigestContext(EVP_sha256(), "SHA-256") {}
};
Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
void Sha256::Update(const void* data, size_t length) {
  state_->Update(data, length);
}
std::string Sha256::FinishHex() {
  return state_->FinishHex();
}

// Each piece is copied once and read by every digest's thread; it goes back to the free
// buffers when the last of them is done with it.
struct BackgroundDigests::Shared {
  struct Piece {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    // Lanes that have not finished hashing this piece; guarded by the mutex.
    size_t readersLeft = 0;
  };
  // One digest with its queue and thread. A single worker takes the pieces in queue order, so the
  // digest sees the bytes in the order of the Update calls.
  struct Lane {
    DigestContext digest;
    std::deque<Piece*> pending;
    std::thread worker;
    Lane(const EVP_MD* md, const char* name) : digest(md, name) {}
  };

  // Guards `free`, `finishing`, every lane's `pending` and the pieces' readersLeft. `started` is
  // used by the calling side only, not by the workers.
  std::mutex mutex;
  // Shared by two kinds of waiters: workers waiting for pieces or the end, and Update waiting for
  // a free buffer. That is why signals go to all of them.
  std::condition_variable changed;
  std::vector<std::unique_ptr<Piece>> pieces;  // all of them, owned here
  std::vector<Piece*> free;
  // A deque keeps its elements in place as it grows, so DigestContext need not be movable and the
  // workers can hold references to their lanes.
  std::deque<Lane> lanes;
  bool finishing = false;
  bool started = false;

  void Run(Lane& lane) {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return finishing || !lane.pending.empty(); });
      // Reached with an empty queue only when finishing, so a worker hashes whatever is still
      // queued before it ends.
      if (lane.pending.empty()) return;
      Piece* piece = lane.pending.front();
      lane.pending.pop_front();
      // Hashing runs without the lock, so the lanes work side by side and Update can go on filling
      // the other buffer. The piece stays untouched meanwhile, as this lane still counts in
      // readersLeft.
      lock.unlock();
      lane.digest.Update(piece->bytes.get(), piece->size);
      lock.lock();
      if (--piece->readersLeft == 0) {
        free.push_back(piece);
        changed.notify_all();
      }
    }
  }

  void Start() {
    for (size_t i = 0; i < kBuffers; ++i) {
      auto piece = std::make_unique<Piece>();
      piece->bytes.reset(new uint8_t[kPieceSize]);
      free.push_back(piece.get());
      pieces.push_back(std::move(piece));
    }
    // The digests already hold the bytes hashed inline; each worker carries on from that state.
    for (Lane& lane : lanes) lane.worker = std::thread([this, &lane] { Run(lane); });
    started = true;
  }

  void Stop(bool dropPending) {
    {
      // Set under the mutex, so a worker between testing its condition and falling asleep cannot
      // miss the signal.
      std::lock_guard lock(mutex);
      finishing = true;
      if (dropPending)
        for (Lane& lane : lanes) lane.pending.clear();
    }
    changed.notify_all();
    // Threads are not joinable if Start never ran or an earlier Stop joined them, so the
    // destructor can follow Finish.
    for (Lane& lane : lanes)
      if (lane.worker.joinable()) lane.worker.join();
  }
};

BackgroundDigests::BackgroundDigests(bool withSha256) : shared_(std::make_unique<Shared>()) {
  shared_->lanes.emplace_back(EVP_md5(), "MD5");
  if (withSha256) shared_->lanes.emplace_back(EVP_sha256(), "SHA-256");
}

BackgroundDigests::~BackgroundDigests() {
  shared_->Stop(true);
}

void BackgroundDigests::Update(const void* data, size_t length) {
  auto* bytes = static_cast<const uint8_t*>(data);
  // Small files are hashed right here: threads pay off only for large ones.
  if (!shared_->started) {
    // After 3 MiB hashed inline, an Update of 2 MiB would pass the 4 MiB limit: the threads start
    // and those 2 MiB go out whole, as four pieces of 512 KiB.
    if (inlineBytes_ + length <= kInlineLimit) {
      for (Shared::Lane& lane : shared_->lanes) lane.digest.Update(bytes, length);
      inlineBytes_ += length;
      return;
    }
    shared_->Start();
  }
  while (length > 0) {
    size_t n = std::min(length, kPieceSize);
    Shared::Piece* piece = nullptr;
    {
      std::unique_lock lock(shared_->mutex);
      // Blocks the caller while both buffers are in use, which is what bounds the memory when
      // hashing is slower than the input.
      shared_->changed.wait(lock, [&] { return !shared_->free.empty(); });
      piece = shared_->free.back();
      shared_->free.pop_back();
    }
    // Once taken from `free` the piece belongs to this call alone, so the copy needs no lock.
    std::memcpy(piece->bytes.get(), bytes, n);
    piece->size = n;
    {
      std::lock_guard lock(shared_->mutex);
      // The count is set in the same locked step as the queueing; a worker that saw the piece
      // earlier would decrement a stale value.
      piece->readersLeft = shared_->lanes.size();
      for (Shared::Lane& lane : shared_->lanes) lane.pending.push_back(piece);
    }
    shared_->changed.notify_all();
    bytes += n;
    length -= n;
  }
}

BackgroundDigests::Digests BackgroundDigests::Finish() {
  // Lets the workers drain their queues and joins them, after which the digests can be read
  // without the lock.
  shared_->Stop(false);
  Digests digests;
  digests.md5 = shared_->lanes[0].digest.FinishHex();
  if (shared_->lanes.size() > 1) digests.sha256 = shared_->lanes[1].digest.FinishHex();
  return digests;
}

}  // namespace hotlaunch::platform
