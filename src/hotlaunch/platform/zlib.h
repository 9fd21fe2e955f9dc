#pragma once
// zlib streams (RFC 1950: header, deflate data, Adler-32 trailer).
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

class ZlibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inflates `bytes`, reading the output in pieces of `chunkSize` bytes. ZlibError with the
// inflater's message when the bytes are not a whole zlib stream, or when the output would
// grow beyond `maxOutput` bytes.
std::string InflateZlib(std::string_view bytes, size_t chunkSize, size_t maxOutput);
std::string DeflateZlib(std::string_view bytes);

}  // namespace hotlaunch::platform
