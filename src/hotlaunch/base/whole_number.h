#pragma once
// Decimal numbers as the launcher reads them from texts: optional blanks around, an
// optional sign, digits, within the 32-bit range.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hotlaunch::base {

inline std::optional<int32_t> ParseWholeNumber(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace hotlaunch::base
