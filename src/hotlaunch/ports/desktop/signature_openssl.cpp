// Ed25519 on OpenSSL 3's EVP interface.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/signature.h"

namespace hotlaunch::platform {

namespace {
constexpr size_t kRawPublicKeyBytes = 32;
// An Ed25519 signature has this fixed size, so Verify can turn away any other length before it
// calls OpenSSL.
constexpr size_t kSignatureBytes = 64;

// These deleters let unique_ptr free the OpenSSL objects on every way out, exceptions included.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

// The BIO reads the caller's memory without copying it, so text must outlive the returned BIO.
Bio ReadingBio(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw std::runtime_error("out of memory");
  return bio;
}

// data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// A failed read leaves its reasons in the thread's error queue, where the TLS code of the
// HTTP client would later take them for its own: they are dropped here.
bool IsEd25519(EVP_PKEY* key) {
  // A null key from a failed read and a key of another type, such as RSA, both end as false.
  bool is = key && EVP_PKEY_is_a(key, "ED25519") == 1;
  if (!is) ERR_clear_error();
  return is;
}

Key ReadPrivateKey(std::string_view pem) {
  Bio bio = ReadingBio(pem);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!IsEd25519(key.get())) throw KeyError("not an Ed25519 private key in PEM form");
  return key;
}

// Writes the "PUBLIC KEY" form of PEM, which Ed25519PublicKey::Parse reads back.
std::string PublicPem(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1)
    throw std::runtime_error("cannot write the public key");
  return BioText(out.get());
}
}  // namespace

Ed25519KeyPair GenerateEd25519KeyPair() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("cannot generate an Ed25519 key");
  Bio out(BIO_new(BIO_s_mem()));
  // Without a cipher or passphrase the private key is written unencrypted, in the form that
  // ReadPrivateKey takes.
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write the private key");
  return {BioText(out.get()), PublicPem(key.get())};
}

std::string Ed25519Sign(std::string_view privatePem, std::string_view message) {
  Key key = ReadPrivateKey(privatePem);
  MdContext ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  size_t length = signature.size();
  // Ed25519 hashes the message itself: no digest is named.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  signature.resize(length);
  return signature;
}

std::string Ed25519PublicPemOf(std::string_view privatePem) {
  // The temporary Key lives until the end of this full expression, so the pointer stays valid
  // while PublicPem uses it.
  return PublicPem(ReadPrivateKey(privatePem).get());
}

// Takes a public key as PEM or as Base64 of the same structure in DER. Both are reduced to the 32
// raw bytes, so one key gives the same raw_ and id_ whichever way it was written.
Ed25519PublicKey Ed25519PublicKey::Parse(std::string_view text) {
  Key key;
  if (text.find("-----BEGIN") != std::string_view::npos) {
    Bio bio = ReadingBio(text);
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  } else {
    std::string der;
    try {
      der = Base64Decode(text);
    } catch (const Base64Error&) {
      throw KeyError("neither PEM nor Base64 text");
    }
    // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a variable of its
    // own.
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    key.reset(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())));
  }
  if (!IsEd25519(key.get())) throw KeyError("not an Ed25519 public key");
  std::string raw(kRawPublicKeyBytes, '\0');
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                  &length) != 1 ||
      length != kRawPublicKeyBytes)
    throw KeyError("not an Ed25519 public key");
  return Ed25519PublicKey(std::move(raw));
}

// The id is computed from raw_, as the parameter has been moved from by then. Members are
// initialized in the order of their declaration, so raw_ must be declared before id_.
Ed25519PublicKey::Ed25519PublicKey(std::string raw)
    : raw_(std::move(raw)), id_(Sha256Hex(raw_).substr(0, 16)) {}

// A signature that does not match gives false; an exception means that OpenSSL could not set up
// the check at all.
bool Ed25519PublicKey::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kSignatureBytes) return false;
  // The key object is rebuilt from raw_ on each call and freed at its end.
  Key key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_.data()), raw_.size()));
  MdContext ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw std::runtime_error("Ed25519 verification could not start");
  // Only 1 means a match: 0 and negative results both count as a bad signature.
  const bool good =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // Drops the queued errors for the same reason as IsEd25519 does.
  if (!good) ERR_clear_error();
  return good;
}

}  // namespace hotlaunch::platform
