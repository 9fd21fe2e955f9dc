#pragma once
// Turns a native operation into a function of the game code, its argument and result
// conversions deduced from its signature, so the interface is one table of names and
// addresses instead of a hand-written wrapper per operation. A wrong argument is an error
// in the calling game code that names the operation and the argument. Every parameter is
// converted plain (CodeArgs::Plain): one that wants a text never walks a table given for it,
// and arguments past the operation's own are never looked at.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "hotlaunch/platform/code_runtime.h"

namespace hotlaunch::gameapi {

using platform::CodeValue;

template <class T>
struct Conv;

[[noreturn]] inline void BadArgument(const std::string& op, size_t i, const char* wanted) {
  throw std::invalid_argument(op + ": argument " + std::to_string(i + 1) + " must be " + wanted);
}

template <>
struct Conv<std::string> {
  static std::string From(const CodeValue& v, const std::string& op, size_t i) {
    if (const std::string* s = v.String()) return *s;
    BadArgument(op, i, "a text");
  }
  static CodeValue To(const std::string& s) { return CodeValue(s); }
};

// A view argument is served by a text that lives until the call returns.
template <>
struct Conv<std::string_view> {
  static std::string From(const CodeValue& v, const std::string& op, size_t i) {
    return Conv<std::string>::From(v, op, i);
  }
};

template <>
struct Conv<std::optional<std::string>> {
  static std::optional<std::string> From(const CodeValue& v, const std::string& op, size_t i) {
    if (v.IsNil()) return std::nullopt;
    return Conv<std::string>::From(v, op, i);
  }
  static CodeValue To(const std::optional<std::string>& s) {
    return s ? CodeValue(*s) : CodeValue();
  }
};

template <>
struct Conv<bool> {
  static bool From(const CodeValue& v, const std::string& op, size_t i) {
    if (const bool* b = std::get_if<bool>(&v.value)) return *b;
    BadArgument(op, i, "a boolean");
  }
  static CodeValue To(bool b) { return CodeValue(b); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Conv<T> {
  static T From(const CodeValue& v, const std::string& op, size_t i) {
    int64_t n = 0;
    if (const int64_t* p = std::get_if<int64_t>(&v.value)) {
      n = *p;
    } else if (const double* d = std::get_if<double>(&v.value);
               d && std::trunc(*d) == *d && std::abs(*d) < 9.2e18) {
      n = static_cast<int64_t>(*d);
    } else {
      BadArgument(op, i, "a whole number");
    }
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
      BadArgument(op, i, "a whole number in range");
    return static_cast<T>(n);
  }
  static CodeValue To(T n) { return CodeValue(static_cast<int64_t>(n)); }
};

template <class T>
requires std::is_floating_point_v<T>
struct Conv<T> {
  static T From(const CodeValue& v, const std::string& op, size_t i) {
    if (const double* d = std::get_if<double>(&v.value)) return static_cast<T>(*d);
    if (const int64_t* n = std::get_if<int64_t>(&v.value)) return static_cast<T>(*n);
    BadArgument(op, i, "a number");
  }
  static CodeValue To(T d) { return CodeValue(static_cast<double>(d)); }
};

template <>
struct Conv<std::vector<std::string>> {
  static CodeValue To(const std::vector<std::string>& list) {
    auto t = std::make_shared<platform::CodeTable>();
    for (const std::string& s : list) t->items.emplace_back(s);
    return CodeValue(std::move(t));
  }
};

template <>
struct Conv<std::map<std::string, std::string>> {
  static CodeValue To(const std::map<std::string, std::string>& map) {
    auto t = std::make_shared<platform::CodeTable>();
    for (const auto& [k, v] : map) t->fields.emplace_back(k, CodeValue(v));
    return CodeValue(std::move(t));
  }
};

// Callbacks: a function of the game code, called through the runtime's protected call (an
// error in it is logged); nil stands for no callback.
template <class... A>
struct Conv<std::function<void(A...)>> {
  static std::function<void(A...)> From(const CodeValue& v, const std::string& op, size_t i) {
    if (v.IsNil()) return {};
    const auto* f = v.Function();
    if (!f) BadArgument(op, i, "a function");
    return [fn = *f](A... args) { fn->Call({Conv<std::decay_t<A>>::To(args)...}); };
  }
};

template <class T>
using Plain = std::remove_cvref_t<T>;

template <class R, class F, class... A, size_t... I>
CodeValue CallWith(const std::string& op, const F& f, const platform::CodeArgs& args,
                   std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    f(Conv<Plain<A>>::From(args.Plain(I), op, I)...);
    return {};
  } else {
    return Conv<Plain<R>>::To(f(Conv<Plain<A>>::From(args.Plain(I), op, I)...));
  }
}

// A static operation.
template <class R, class... A>
platform::NativeFunction Wrap(std::string op, R (*fn)(A...)) {
  return [op = std::move(op), fn](const platform::CodeArgs& args) {
    return CallWith<R, decltype(fn), A...>(op, fn, args, std::index_sequence_for<A...>{});
  };
}

// An operation of the shared instance that `instance()` returns; `Fn` is the member
// pointer, const or not, and R(A...) its signature.
template <class R, class... A, class Fn, class Get>
platform::NativeFunction WrapBound(std::string op, Fn fn, Get instance) {
  return [op = std::move(op), fn, instance](const platform::CodeArgs& args) {
    auto call = [&](auto&&... a) -> R { return (instance().*fn)(std::forward<decltype(a)>(a)...); };
    return CallWith<R, decltype(call), A...>(op, call, args, std::index_sequence_for<A...>{});
  };
}
template <class C, class R, class... A, class Get>
platform::NativeFunction WrapMember(std::string op, R (C::*fn)(A...), Get instance) {
  return WrapBound<R, A...>(std::move(op), fn, instance);
}
template <class C, class R, class... A, class Get>
platform::NativeFunction WrapMember(std::string op, R (C::*fn)(A...) const, Get instance) {
  return WrapBound<R, A...>(std::move(op), fn, instance);
}

}  // namespace hotlaunch::gameapi
