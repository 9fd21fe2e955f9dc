#pragma once
// Digests.
#include <memory>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

// The MD5 digest of `bytes` as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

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

}  // namespace hotlaunch::platform
