// Digests on OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hotlaunch/platform/crypto.h"

namespace hotlaunch::platform {

namespace {
// Computes MD5 and SHA-256 digests as hex text and runs AES-128-CBC with PKCS#7 padding, all
// through OpenSSL's EVP calls. Encryption and decryption check their sizes, then feed the data to
// the cipher in pieces; decryption works in place, on several threads when the input is large, and
// checks the padding itself at the end. Incremental digests wrap one EVP context each. The
// background digests start out hashing on the caller's thread and, past a size limit, copy the
// data into shared buffers that one thread per digest reads; finishing joins those threads before
// it reads the results.
std::string Hex(const unsigned char* digest, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0xA7 becomes "a7".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}
}  // namespace

namespace {
// The digests fetched from their provider once: an implicit fetch at every start of a
// digest costs more than hashing a small file.
const EVP_MD* Md5Algorithm() {
  // Initialised by the first call only, and kept for the life of the process; a failed fetch is
  // kept as null too, so later calls throw again without a new try.
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (!md5) throw std::runtime_error("MD5 is not available");
  return md5;
}
const EVP_MD* Sha256Algorithm() {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!sha256) throw std::runtime_error("SHA-256 is not available");
  return sha256;
}
}  // namespace

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, Md5Algorithm(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  return Hex(digest, size);
}

namespace {
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// EVP gets bare pointers without lengths and reads 16 bytes from each, so the sizes have to be
// settled before any cipher starts.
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
    // The last piece may be shorter: 40 bytes in pieces of 16 go through as 16, 16 and 8.
    const size_t n = std::min(pieceBytes, in.size() - at);
    int piece = 0;
    // Output goes where the cipher's own count has got to, not to `at`: with padding on, a
    // trailing part block is taken in but not written yet.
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
  // Padding adds 1 to 16 bytes, so a whole number of blocks still grows by one: 40 bytes need 48,
  // and 32 bytes need 48 as well.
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

namespace {
// Runs the cipher without its own padding over `bytes` in place (OpenSSL refuses to work in
// place while it holds a block back for the padding, so the padding is checked here).
void CbcInPlace(std::string_view key, std::string_view iv, std::span<char> bytes, size_t pieceBytes,
                bool decrypt) {
  CipherContext c;
  if (!c.ctx ||
      EVP_CipherInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, Bytes(key), Bytes(iv),
                        decrypt ? 0 : 1) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1)
    throw CipherError("AES: cannot start the cipher");
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  size_t written = 0;
  UpdateInPieces(std::string_view(bytes.data(), bytes.size()), data, written, pieceBytes,
                 [&](unsigned char* to, int* n, const unsigned char* from, int length) {
                   return EVP_CipherUpdate(c.ctx, to, n, from, length);
                 });
  int last = 0;
  // With padding off nothing may be left over at the end: a byte count that is no multiple of 16
  // would show up here as an error.
  if (written != bytes.size() || EVP_CipherFinal_ex(c.ctx, data + written, &last) != 1 || last != 0)
    throw CipherError("AES: the cipher failed");
}

// Decrypting CBC needs each block and the one before it only, so a large input is cut into
// stretches decrypted side by side, each with the ciphertext block in front of it as its
// vector (taken before any stretch overwrites it).
void DecryptInPlaceSideBySide(std::string_view key, std::string_view iv, std::string& bytes,
                              size_t pieceBytes) {
  constexpr size_t kMinStretch = 8 << 20;
  const size_t blocks = bytes.size() / 16;
  // hardware_concurrency may return 0 when the count is unknown.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // One stretch for each full 8 MiB, up to 4 and up to the number of cores: 20 MiB gives 2,
  // anything below 16 MiB gives 1 and starts no thread.
  const size_t stretches =
      std::min<size_t>({4, cores, std::max<size_t>(1, bytes.size() / kMinStretch)});
  if (stretches == 1) {
    CbcInPlace(key, iv, bytes, pieceBytes, true);
    return;
  }
  std::vector<size_t> starts;
  std::vector<std::string> vectors;
  for (size_t i = 0; i < stretches; ++i) {
    // Dividing before the multiplication by 16 keeps each start on a block boundary: 10 blocks in
    // 4 stretches start at blocks 0, 2, 5 and 7, which is bytes 0, 32, 80 and 112.
    const size_t start = blocks * i / stretches * 16;
    starts.push_back(start);
    vectors.push_back(i == 0 ? std::string(iv) : bytes.substr(start - 16, 16));
  }
  // An end mark, so that starts[i + 1] is also valid for the last stretch.
  starts.push_back(bytes.size());
  std::vector<std::exception_ptr> errors(stretches);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < stretches; ++i)
    threads.emplace_back([&, i] {
      try {
        CbcInPlace(key, vectors[i], std::span(bytes.data() + starts[i], starts[i + 1] - starts[i]),
                   pieceBytes, true);
      } catch (...) {
        // An exception leaving a thread's function would end the process. Each thread writes only
        // its own slot, so no lock is needed.
        errors[i] = std::current_exception();
      }
    });
  try {
    CbcInPlace(key, vectors[0], std::span(bytes.data(), starts[1]), pieceBytes, true);
  } catch (...) {
    // Held back until the joins below: the other threads still work on `bytes` and these local
    // vectors, and destroying a joinable thread ends the process.
    errors[0] = std::current_exception();
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

// The length of the message in front of valid PKCS#7 padding, or nothing.
std::optional<size_t> UnpaddedLength(std::string_view plain) {
  // Needs a non-empty text, which CheckCipherLength ensures for both callers. 48 bytes ending in
  // eight bytes of value 8 give a length of 40.
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > 16 || pad > plain.size()) return std::nullopt;
  for (size_t i = plain.size() - pad; i < plain.size(); ++i)
    if (static_cast<unsigned char>(plain[i]) != pad) return std::nullopt;
  return plain.size() - pad;
}

// Empty input is refused too, as even an empty message encrypts to one block of padding.
void CheckCipherLength(std::string_view cipher) {
  if (cipher.empty() || cipher.size() % 16 != 0)
    throw CipherError("AES: the ciphertext length " + std::to_string(cipher.size()) +
                      " is not a positive multiple of 16");
}

constexpr const char* kBadPadding = "AES: bad padding (a wrong key, or not an encrypted bundle)";
}  // namespace

std::string AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher,
                          size_t pieceBytes) {
  CheckKey(key, iv);
  CheckCipherLength(cipher);
  std::string out(cipher);
  DecryptInPlaceSideBySide(key, iv, out, pieceBytes);
  std::optional<size_t> length = UnpaddedLength(out);
  if (!length) throw CipherError(kBadPadding);
  out.resize(*length);  // shrinks in place
  return out;
}

void AesCbcDecryptInPlace(std::string_view key, std::string_view iv, std::string& bytes,
                          size_t pieceBytes) {
  // Both checks come before the first byte is changed, so when they throw `bytes` is as it was.
  CheckKey(key, iv);
  CheckCipherLength(bytes);
  DecryptInPlaceSideBySide(key, iv, bytes, pieceBytes);
  std::optional<size_t> length = UnpaddedLength(bytes);
  if (!length) {
    // Encrypting the blocks again gives back exactly the ciphertext that was there.
    CbcInPlace(key, iv, bytes, pieceBytes, false);
    throw CipherError(kBadPadding);
  }
  bytes.resize(*length);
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
  // A copy would free the same context a second time.
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  void Update(const void* data, size_t length) {
    if (EVP_DigestUpdate(ctx, data, length) != 1)
      throw std::runtime_error(std::string(name) + " failed");
  }
  // Ends the digest: the context takes no more data after this without a new start.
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
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, Sha256Algorithm(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return Hex(digest, size);
}

struct Md5::State : DigestContext {
  State() : DigestContext(Md5Algorithm(), "MD5") {}
};
Md5::Md5() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because destroying `state_` needs its full type.
Md5::~Md5() = default;
void Md5::Update(const void* data, size_t length) {
  state_->Update(data, length);
}
std::string Md5::FinishHex() {
  return state_->FinishHex();
}

struct Sha256::State : DigestContext {
  State() : DigestContext(Sha256Algorithm(), "SHA-256") {}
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
    // Under the mutex: how many lanes have yet to finish with this piece.
    size_t readersLeft = 0;
  };
  struct Lane {
    // Used without the lock, by one thread at a time: the caller until Start, then the lane's
    // worker, and the caller again once Stop has joined it.
    DigestContext digest;
    std::deque<Piece*> pending;
    std::thread worker;
    Lane(const EVP_MD* md, const char* name) : digest(md, name) {}
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Piece>> pieces;  // all of them, owned here
  std::vector<Piece*> free;
  // A deque, as a Lane can be neither copied nor moved and the workers keep references to theirs.
  std::deque<Lane> lanes;
  bool finishing = false;
  bool started = false;

  void Run(Lane& lane) {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return finishing || !lane.pending.empty(); });
      // Tested after the wait, so a worker told to finish still hashes all that is queued before
      // it returns.
      if (lane.pending.empty()) return;
      Piece* piece = lane.pending.front();
      lane.pending.pop_front();
      // Hashing runs unlocked so the lanes can overlap; the piece is not refilled meanwhile, since
      // this reader is still counted.
      lock.unlock();
      lane.digest.Update(piece->bytes.get(), piece->size);
      lock.lock();
      if (--piece->readersLeft == 0) {
        free.push_back(piece);
        changed.notify_all();
      }
    }
  }

  // The buffers are made only once, which bounds the memory at kBuffers pieces however long the
  // input is. They are filled in before any worker exists, so no lock is taken.
  void Start() {
    for (size_t i = 0; i < kBuffers; ++i) {
      auto piece = std::make_unique<Piece>();
      piece->bytes.reset(new uint8_t[kPieceSize]);
      free.push_back(piece.get());
      pieces.push_back(std::move(piece));
    }
    for (Lane& lane : lanes) lane.worker = std::thread([this, &lane] { Run(lane); });
    started = true;
  }

  // Can be called again: a joined worker is no longer joinable, so the destructor after Finish has
  // nothing to wait for. With `dropPending` a worker ends after the piece it has in hand.
  void Stop(bool dropPending) {
    {
      std::lock_guard lock(mutex);
      finishing = true;
      if (dropPending)
        for (Lane& lane : lanes) lane.pending.clear();
    }
    changed.notify_all();
    for (Lane& lane : lanes)
      if (lane.worker.joinable()) lane.worker.join();
  }
};

BackgroundDigests::BackgroundDigests(bool withSha256) : shared_(std::make_unique<Shared>()) {
  // MD5 has to stay the first lane, as Finish picks the results by position.
  shared_->lanes.emplace_back(Md5Algorithm(), "MD5");
  if (withSha256) shared_->lanes.emplace_back(Sha256Algorithm(), "SHA-256");
}

BackgroundDigests::~BackgroundDigests() {
  // The workers use `shared_`, so they must have ended before it is destroyed; unread pieces are
  // dropped because nobody will ask for the digests.
  shared_->Stop(true);
}

void BackgroundDigests::Update(const void* data, size_t length) {
  auto* bytes = static_cast<const uint8_t*>(data);
  // Small files are hashed right here: threads pay off only for large ones.
  if (!shared_->started) {
    // Counts the total over all calls: with a limit of 100, calls of 60 and 30 bytes are hashed
    // here and a further 20 starts the threads, which carry on from the same digest states.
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
      // Blocks the caller while all buffers are in use, so the slowest digest sets the pace.
      shared_->changed.wait(lock, [&] { return !shared_->free.empty(); });
      piece = shared_->free.back();
      shared_->free.pop_back();
    }
    // Copied outside the lock, as the piece is on no list now and this thread alone holds it. The
    // caller may reuse its data once Update returns.
    std::memcpy(piece->bytes.get(), bytes, n);
    piece->size = n;
    {
      std::lock_guard lock(shared_->mutex);
      // Set under the same lock that queues the piece, before a worker can count it down. Every
      // lane gets the pieces in the same order, which its digest depends on.
      piece->readersLeft = shared_->lanes.size();
      for (Shared::Lane& lane : shared_->lanes) lane.pending.push_back(piece);
    }
    shared_->changed.notify_all();
    bytes += n;
    length -= n;
  }
}

BackgroundDigests::Digests BackgroundDigests::Finish() {
  // Lets the workers empty their queues and joins them, so the digests below cover all the data.
  shared_->Stop(false);
  Digests digests;
  digests.md5 = shared_->lanes[0].digest.FinishHex();
  if (shared_->lanes.size() > 1) digests.sha256 = shared_->lanes[1].digest.FinishHex();
  return digests;
}

}  // namespace hotlaunch::platform
