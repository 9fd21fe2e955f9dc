#pragma once
// What every fuzz target shares: the input as text, long runs from short inputs, and a
// check that stops the run when a property of a reader does not hold (libFuzzer then
// keeps the input as a crash).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace hotlaunch::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// What a 64 KB compressed reply unpacks to, or what a host streams, is megabytes made of
// a few bytes over and over; libFuzzer's inputs stay a few KB (they mutate fast that way).
// So the byte 0xFF, a byte E, a length byte L and L bytes stand for those L bytes repeated
// 2^min(E, 22) times: one changed byte takes a run from a few repeats to millions (the
// dictionaries hold such runs of JSON's brackets). The whole text stops at `maxBytes`. With a low
// -malloc_limit_mb and -rss_limit_mb (fuzz/<target>.options) a reader that builds far more than the
// text it is given then fails the run. Outside documents are UTF-8 text, which holds no 0xFF byte;
// one cut short stands for itself.
inline std::string Expand(std::string_view input, size_t maxBytes = 4u << 20) {
  std::string text;
  for (size_t i = 0; i < input.size() && text.size() < maxBytes;) {
    const size_t length = i + 2 < input.size() ? static_cast<uint8_t>(input[i + 2]) : 0;
    if (static_cast<uint8_t>(input[i]) != 0xFF || length == 0 || i + 3 + length > input.size()) {
      text += input[i++];
      continue;
    }
    const std::string_view piece = input.substr(i + 3, length);
    const size_t repeats = size_t{1} << std::min(static_cast<uint8_t>(input[i + 1]), uint8_t{22});
    const size_t bytes =
        std::min(repeats * piece.size(), (maxBytes - text.size()) / piece.size() * piece.size());
    // Doubling what is already there: a few appends, however long the run.
    const size_t start = text.size();
    if (bytes > 0) text += piece;
    while (text.size() - start < bytes)
      text.append(text, start, std::min(text.size() - start, bytes - (text.size() - start)));
    i += 3 + length;
  }
  return text;
}

inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace hotlaunch::fuzz
