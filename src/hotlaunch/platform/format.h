#pragma once
// The allocation-free text formatter of the composite format with one argument: holes
// "{0[,alignment][:format]}", the escapes "{{" and "}}", the standard numeric formats D,
// E, F, G, N, P, R and X with a precision, and custom numeric formats ("#,##0.00", "0%",
// "0.0E+00", sections split by ";"), read as the invariant culture reads them. Texts take
// no format of their own. Formatting into a reused buffer allocates nothing once the buffer
// is large enough (a number's digits are made on the stack).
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

// Replaces `out` with `format` filled in. FormatError, naming the text, for a malformed
// format text: a hole without its index or closing brace, an index other than 0, a lone
// "}", an unknown standard format, D or X for a floating-point value, an alignment or
// precision of 1,000,000 or more.
void FormatInto(std::string& out, std::string_view format, const FormatArg& arg);
std::string Format(std::string_view format, const FormatArg& arg);

}  // namespace hotlaunch::platform
