// JSON reading and writing on nlohmann-json; member order is kept both ways.
#include <nlohmann/json.hpp>

#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hotlaunch/platform/json.h"

namespace hotlaunch::platform {

namespace {
using Ordered = nlohmann::ordered_json;

// Builds the value straight from the parser's events, so no second tree exists and the
// limits hold before anything past them is allocated.
class Builder {
 public:
  Builder(const JsonLimits& limits, const JsonMemberStream* stream)
      : limits_(limits), stream_(stream) {}

  JsonValue Take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() { return Put(nullptr); }
  bool boolean(bool b) { return Put(b); }
  bool number_integer(Ordered::number_integer_t n) { return Put(static_cast<int64_t>(n)); }
  bool number_unsigned(Ordered::number_unsigned_t u) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Put(static_cast<int64_t>(u));
    return Put(static_cast<uint64_t>(u));
  }
  bool number_float(Ordered::number_float_t d, const Ordered::string_t&) { return Put(d); }
  bool string(Ordered::string_t& s) { return Put(std::move(s)); }
  bool binary(Ordered::binary_t&) { throw JsonError("binary JSON values are not supported"); }
  bool start_object(size_t) { return Open(JsonObject{}); }
  bool key(Ordered::string_t& k) {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(JsonArray{}); }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  struct Container {
    JsonValue value;  // an array or an object
    std::string key;  // of the member being read, in an object
    bool streamed = false;
  };

  void Count() {
    if (++values_ > limits_.maxValues)
      throw JsonLimitError("JSON holding more than " + std::to_string(limits_.maxValues) +
                           " values");
  }
  bool Open(JsonValue empty) {
    Count();
    if (open_.size() >= static_cast<size_t>(limits_.maxDepth))
      throw JsonLimitError("JSON nested deeper than " + std::to_string(limits_.maxDepth) +
                           " levels");
    // The streamed table: the root's first member of that name, when it is an object.
    const bool streamed = stream_ && !streamedOne_ && open_.size() == 1 &&
                          open_[0].value.IsObject() && empty.IsObject() &&
                          open_[0].key == stream_->objectName;
    streamedOne_ = streamedOne_ || streamed;
    open_.push_back({std::move(empty), {}, streamed});
    return true;
  }
  bool Close() {
    Container done = std::move(open_.back());
    open_.pop_back();
    return Attach(std::move(done.value));
  }
  bool Put(JsonValue value) {
    Count();
    return Attach(std::move(value));
  }
  bool Attach(JsonValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Container& into = open_.back();
    if (into.streamed) {
      stream_->take(into.key, value);
    } else if (into.value.IsObject()) {
      into.value.AsObject().emplace_back(std::move(into.key), std::move(value));
    } else {
      into.value.AsArray().push_back(std::move(value));
    }
    return true;
  }

  const JsonLimits& limits_;
  const JsonMemberStream* stream_;
  std::vector<Container> open_;
  JsonValue root_;
  size_t values_ = 0;
  bool streamedOne_ = false;
  std::string error_;
};

Ordered Convert(const JsonValue& v) {
  return std::visit(
      [](const auto& x) -> Ordered {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, JsonArray>) {
          Ordered a = Ordered::array();
          for (const auto& e : x) a.push_back(Convert(e));
          return a;
        } else if constexpr (std::is_same_v<X, JsonObject>) {
          // The ordered map looks a key up by walking its members: a statement of a
          // million files would take hours. A repeated name keeps its first place and
          // takes the last value, as the map's own insertion does.
          Ordered o = Ordered::object();
          auto& members = o.get_ref<Ordered::object_t&>();
          std::vector<std::pair<const std::string, Ordered>>& list = members;
          list.reserve(x.size());
          std::unordered_map<std::string_view, size_t> at;
          for (const auto& [k, e] : x) {
            auto [found, added] = at.emplace(k, list.size());
            if (added)
              list.emplace_back(k, Convert(e));
            else
              list[found->second].second = Convert(e);
          }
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

JsonValue ParseJson(std::string_view text, const JsonLimits& limits,
                    const JsonMemberStream* stream) {
  Builder builder(limits, stream);
  if (!Ordered::sax_parse(text.begin(), text.end(), &builder))
    throw JsonError(Plain(builder.error()));
  return builder.Take();
}

std::string WriteJson(const JsonValue& value) {
  return Convert(value).dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace hotlaunch::platform
