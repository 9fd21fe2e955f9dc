#pragma once
// The allocation-free text formatter: "{0}" placeholders with the usual composite-format
// escapes ("{{" and "}}"). Formatting into a reused buffer allocates nothing once the
// buffer is large enough.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace hotlaunch::platform {

using FormatArg = std::variant<int64_t, uint64_t, double, std::string_view>;

class FormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Replaces `out` with `format` filled in. FormatError for a malformed format text.
void FormatInto(std::string& out, std::string_view format, const FormatArg& arg);
std::string Format(std::string_view format, const FormatArg& arg);

}  // namespace hotlaunch::platform
