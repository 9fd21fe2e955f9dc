#pragma once
// Checks of the texts a run writes (its log, its output).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace hotlaunch::testsupport {

// How often `part` stands in `text`, overlapping ones counted.
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Whether every one of `lines` stands in `text`, each at or after the one before it.
template <class Lines>
::testing::AssertionResult InOrder(const std::string& text, const Lines& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = text.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << line << "\n" << text;
    at = found;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace hotlaunch::testsupport
