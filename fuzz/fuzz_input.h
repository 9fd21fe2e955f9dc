#pragma once
// What every fuzz target shares: the input as text, and a check that stops the run when a
// property of a reader does not hold (libFuzzer then keeps the input as a crash).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace hotlaunch::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace hotlaunch::fuzz
