// JSON reading and writing on nlohmann-json; member order is kept both ways.
#include <nlohmann/json.hpp>

#include "hotlaunch/platform/json.h"

namespace hotlaunch::platform {

namespace {
using Ordered = nlohmann::ordered_json;
constexpr int kMaxDepth = 256;

JsonValue Convert(const Ordered& j, int depth) {
  if (depth > kMaxDepth) throw JsonError("JSON nested deeper than 256 levels");
  switch (j.type()) {
    case Ordered::value_t::null:
    case Ordered::value_t::discarded:
      return nullptr;
    case Ordered::value_t::boolean:
      return j.get<bool>();
    case Ordered::value_t::number_integer:
      return j.get<int64_t>();
    case Ordered::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(u);
      return u;
    }
    case Ordered::value_t::number_float:
      return j.get<double>();
    case Ordered::value_t::string:
      return j.get<std::string>();
    case Ordered::value_t::binary:
      throw JsonError("binary JSON values are not supported");
    case Ordered::value_t::array: {
      JsonArray a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(Convert(e, depth + 1));
      return a;
    }
    case Ordered::value_t::object: {
      JsonObject o;
      o.reserve(j.size());
      for (const auto& [k, v] : j.items()) o.emplace_back(k, Convert(v, depth + 1));
      return o;
    }
  }
  return nullptr;
}

Ordered Convert(const JsonValue& v) {
  return std::visit(
      [](const auto& x) -> Ordered {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, JsonArray>) {
          Ordered a = Ordered::array();
          for (const auto& e : x) a.push_back(Convert(e));
          return a;
        } else if constexpr (std::is_same_v<X, JsonObject>) {
          Ordered o = Ordered::object();
          for (const auto& [k, e] : x) o[k] = Convert(e);
          return o;
        } else {
          return Ordered(x);
        }
      },
      v.storage());
}

// The library's message without its own tag: "line 1, column 16: syntax error while
// parsing object - unexpected end of input; expected '}'".
std::string Plain(std::string_view what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  constexpr std::string_view kAt = "parse error at ";
  if (what.rfind(kAt, 0) == 0) what.remove_prefix(kAt.size());
  constexpr std::string_view kError = "parse error: ";
  if (what.rfind(kError, 0) == 0) what.remove_prefix(kError.size());
  return std::string(what);
}
}  // namespace

JsonValue ParseJson(std::string_view text) {
  Ordered parsed;
  try {
    parsed = Ordered::parse(text.begin(), text.end());
  } catch (const Ordered::exception& e) {
    throw JsonError(Plain(e.what()));
  }
  return Convert(parsed, 0);
}

std::string WriteJson(const JsonValue& value) {
  return Convert(value).dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace hotlaunch::platform
