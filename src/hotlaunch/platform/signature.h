#pragma once
// Ed25519 signatures: the publisher signs each release with its private key, the launcher
// checks it with the public keys its build trusts. Keys travel as PEM text (PKCS#8 for the
// private key, SubjectPublicKeyInfo for the public one).
#include <stdexcept>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

// A key text that is not an Ed25519 key of the kind asked for.
class KeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Ed25519KeyPair {
  std::string privatePem;  // "-----BEGIN PRIVATE KEY-----" ...
  std::string publicPem;   // "-----BEGIN PUBLIC KEY-----" ...
};

// A fresh key pair from the system's random source.
Ed25519KeyPair GenerateEd25519KeyPair();

// The 64-byte signature of `message`; KeyError when `privatePem` is not an Ed25519
// private key.
std::string Ed25519Sign(std::string_view privatePem, std::string_view message);

// The public key that belongs to a private key; KeyError as above.
std::string Ed25519PublicPemOf(std::string_view privatePem);

// An Ed25519 public key, held as its 32 raw bytes.
class Ed25519PublicKey {
 public:
  // From PEM text, or from the Base64 body of the PEM alone (one line, as a JSON
  // configuration holds it). KeyError for anything else.
  static Ed25519PublicKey Parse(std::string_view text);

  // Whether `signature` is this key's signature of `message`.
  bool Verify(std::string_view message, std::string_view signature) const;
  // A short name of the key for messages: the first 16 hexadecimal digits of the SHA-256
  // of its raw bytes.
  const std::string& Id() const { return id_; }

 private:
  explicit Ed25519PublicKey(std::string raw);
  std::string raw_;
  std::string id_;
};

}  // namespace hotlaunch::platform
