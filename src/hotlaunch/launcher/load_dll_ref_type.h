#pragma once
// Formatting for the game code: a composite format text ("{0,8:N2}", "{0:00}") filled in
// with one argument (see platform/format.h).
#include <string>
#include <string_view>
#include <type_traits>

#include "hotlaunch/platform/format.h"

namespace hotlaunch::launcher {

class LoadDllRefType {
 public:
  LoadDllRefType() = default;

  // FormatError (std::invalid_argument) for a malformed format text.
  template <class T1>
  static std::string Format(std::string_view format, const T1& arg) {
    return platform::Format(format, ToArg(arg));
  }

 private:
  template <class T1>
  static platform::FormatArg ToArg(const T1& arg) {
    if constexpr (std::is_same_v<T1, bool>) {
      return std::string_view(arg ? "True" : "False");
    } else if constexpr (std::is_integral_v<T1> && std::is_signed_v<T1>) {
      return static_cast<int64_t>(arg);
    } else if constexpr (std::is_integral_v<T1>) {
      return static_cast<uint64_t>(arg);
    } else if constexpr (std::is_floating_point_v<T1>) {
      return static_cast<double>(arg);
    } else {
      return std::string_view(arg);
    }
  }
};

}  // namespace hotlaunch::launcher
