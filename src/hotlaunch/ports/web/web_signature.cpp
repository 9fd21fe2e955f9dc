// Ed25519 of the web build, over nettle. Keys travel as the same PEM texts as on the
// desktop: an Ed25519 key's DER form is a fixed prefix followed by its 32 raw bytes.
#include <nettle/eddsa.h>

#include <sys/random.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/signature.h"

namespace hotlaunch::platform {

namespace {
// Both the private seed and the public key take 32 bytes, so an accepted key is 12 + 32 = 44 DER
// bytes when public and 16 + 32 = 48 when private.
constexpr size_t kRawKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;
// SubjectPublicKeyInfo { id-Ed25519 } and OneAsymmetricKey (PKCS#8) { id-Ed25519 }, each
// up to the key's bytes.
constexpr std::string_view kPublicPrefix{"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};
// The length is spelled out because the literal holds a zero byte, where a plain C string would
// end.
constexpr std::string_view kPrivatePrefix{
    "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16};

// Nothing is copied, so the pointer holds only as long as the text behind the view.
const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// The DER bytes of the first PEM block labelled `label`; none when there is no such block
// or its body is not Base64.
std::optional<std::string> PemBody(std::string_view text, std::string_view label) {
  // The dashes are part of the search text, so "-----BEGIN RSA PUBLIC KEY-----" does not match the
  // label "PUBLIC KEY".
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  size_t from = text.find(begin);
  if (from == std::string_view::npos) return std::nullopt;
  from += begin.size();
  // The footer is looked for only behind the header, so a stray one earlier in the text is passed
  // over.
  size_t to = text.find(end, from);
  if (to == std::string_view::npos) return std::nullopt;
  std::string base64;
  for (char c : text.substr(from, to - from))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64 += c;
  try {
    return Base64Decode(base64);
  } catch (const Base64Error&) {
    return std::nullopt;
  }
}

std::string Pem(std::string_view label, std::string_view der) {
  const std::string body = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // A private key's 48 bytes become 64 characters, exactly one line; a public key's 44 become 60.
  for (size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

// The 32-byte seed of a PKCS#8 Ed25519 private key.
std::string PrivateSeed(std::string_view privatePem) {
  std::optional<std::string> der = PemBody(privatePem, "PRIVATE KEY");
  // The exact size is required as well as the prefix, so a key with further fields after the seed
  // is refused.
  if (!der || der->size() != kPrivatePrefix.size() + kRawKeyBytes ||
      der->compare(0, kPrivatePrefix.size(), kPrivatePrefix) != 0)
    throw KeyError("not an Ed25519 private key in PEM form");
  return der->substr(kPrivatePrefix.size());
}

std::string PublicOfSeed(std::string_view seed) {
  // nettle writes through a bare pointer, so the buffer must already have its full size.
  std::string pub(kRawKeyBytes, '\0');
  ed25519_sha512_public_key(reinterpret_cast<uint8_t*>(pub.data()), Bytes(seed));
  return pub;
}

std::string PublicPemOfRaw(std::string_view raw) {
  return Pem("PUBLIC KEY", std::string(kPublicPrefix) + std::string(raw));
}
}  // namespace

Ed25519KeyPair GenerateEd25519KeyPair() {
  // The random bytes are the private key itself; the public half is derived from them.
  std::string seed(kRawKeyBytes, '\0');
  if (getentropy(seed.data(), seed.size()) != 0)
    throw std::runtime_error("cannot generate an Ed25519 key: no random source");
  return {Pem("PRIVATE KEY", std::string(kPrivatePrefix) + seed),
          PublicPemOfRaw(PublicOfSeed(seed))};
}

// Returns the 64 raw signature bytes, not text. nettle wants the public key too; deriving it from
// the seed keeps the two halves matched.
std::string Ed25519Sign(std::string_view privatePem, std::string_view message) {
  const std::string seed = PrivateSeed(privatePem);
  const std::string pub = PublicOfSeed(seed);
  std::string signature(kSignatureBytes, '\0');
  ed25519_sha512_sign(Bytes(pub), Bytes(seed), message.size(), Bytes(message),
                      reinterpret_cast<uint8_t*>(signature.data()));
  return signature;
}

std::string Ed25519PublicPemOf(std::string_view privatePem) {
  return PublicPemOfRaw(PublicOfSeed(PrivateSeed(privatePem)));
}

// Accepts a PEM block or the bare Base64 of the same DER bytes. The 32 raw key bytes alone in
// Base64 are refused, since 44 bytes with the prefix are expected.
Ed25519PublicKey Ed25519PublicKey::Parse(std::string_view text) {
  std::optional<std::string> der;
  if (text.find("-----BEGIN") != std::string_view::npos) {
    der = PemBody(text, "PUBLIC KEY");
  } else {
    try {
      der = Base64Decode(text);
    } catch (const Base64Error&) {
      throw KeyError("neither PEM nor Base64 text");
    }
  }
  if (!der || der->size() != kPublicPrefix.size() + kRawKeyBytes ||
      der->compare(0, kPublicPrefix.size(), kPublicPrefix) != 0)
    throw KeyError("not an Ed25519 public key");
  return Ed25519PublicKey(der->substr(kPublicPrefix.size()));
}

// The id is the first 16 hex digits of the key's SHA-256. It reads raw_, as the parameter has been
// moved from, so raw_ must be declared before id_.
Ed25519PublicKey::Ed25519PublicKey(std::string raw)
    : raw_(std::move(raw)), id_(Sha256Hex(raw_).substr(0, 16)) {}

bool Ed25519PublicKey::Verify(std::string_view message, std::string_view signature) const {
  // nettle takes no signature length and reads 64 bytes, so a shorter text must be stopped here.
  if (signature.size() != kSignatureBytes) return false;
  return ed25519_sha512_verify(Bytes(raw_), message.size(), Bytes(message), Bytes(signature)) == 1;
}

}  // namespace hotlaunch::platform
