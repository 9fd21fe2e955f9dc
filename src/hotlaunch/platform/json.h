#pragma once
// JSON values as the launcher reads and writes them: objects keep their members in the
// order they were read or added, integers stay integers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hotlaunch::platform {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

class JsonValue {
 public:
  // Integers that fit a signed 64-bit value are int64_t; larger ones uint64_t.
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string,
                               JsonArray, JsonObject>;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}              // NOLINT: implicit like the literal it stands for
  JsonValue(bool b) : value_(b) {}          // NOLINT
  JsonValue(int v) : value_(int64_t{v}) {}  // NOLINT
  JsonValue(int64_t v) : value_(v) {}       // NOLINT
  JsonValue(uint64_t v) : value_(v) {}      // NOLINT
  JsonValue(double v) : value_(v) {}        // NOLINT
  JsonValue(const char* s) : value_(std::string(s)) {}       // NOLINT
  JsonValue(std::string s) : value_(std::move(s)) {}         // NOLINT
  JsonValue(std::string_view s) : value_(std::string(s)) {}  // NOLINT
  JsonValue(JsonArray a) : value_(std::move(a)) {}           // NOLINT
  JsonValue(JsonObject o) : value_(std::move(o)) {}          // NOLINT

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  bool IsBool() const { return std::holds_alternative<bool>(value_); }
  bool IsInteger() const {
    return std::holds_alternative<int64_t>(value_) || std::holds_alternative<uint64_t>(value_);
  }
  bool IsNumber() const { return IsInteger() || std::holds_alternative<double>(value_); }
  bool IsString() const { return std::holds_alternative<std::string>(value_); }
  bool IsArray() const { return std::holds_alternative<JsonArray>(value_); }
  bool IsObject() const { return std::holds_alternative<JsonObject>(value_); }

  bool AsBool() const { return std::get<bool>(value_); }
  const std::string& AsString() const { return std::get<std::string>(value_); }
  std::string& AsString() { return std::get<std::string>(value_); }
  const JsonArray& AsArray() const { return std::get<JsonArray>(value_); }
  JsonArray& AsArray() { return std::get<JsonArray>(value_); }
  const JsonObject& AsObject() const { return std::get<JsonObject>(value_); }
  JsonObject& AsObject() { return std::get<JsonObject>(value_); }
  // The integer value when it fits `int64_t`; false for other kinds and larger values.
  bool GetInt64(int64_t& out) const;
  double AsDouble() const;

  // The member named `name` of an object (the first one when repeated), or null.
  const JsonValue* Find(std::string_view name) const;
  JsonValue* Find(std::string_view name);
  // Appends a member to an object (turning a null value into an empty object first).
  JsonValue& Add(std::string name, JsonValue value);

  const Storage& storage() const { return value_; }

 private:
  Storage value_;
};

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A text past its limits. The message names the limit and never quotes the text.
class JsonLimitError : public JsonError {
 public:
  using JsonError::JsonError;
};

// What one JSON text may hold. Both are checked as the text is read, before the value
// exists, so a text from outside cannot make the reader build a tree far beyond its own
// size or freeze a frame on it: a value costs at most about 80 bytes (a member of an
// object; 40 in an array), so `maxValues` bounds the tree beside the text.
struct JsonLimits {
  int maxDepth = 256;           // arrays and objects inside each other
  size_t maxValues = 1u << 20;  // values of every kind, arrays and objects included
};

// The members of one object member of the root, handed over one at a time as each is read
// instead of being kept: a large table (the files of a release statement) is then never
// held twice. The member stays in the tree as an empty object; an error that `take`
// throws ends the reading.
struct JsonMemberStream {
  std::string_view objectName;
  std::function<void(std::string& key, JsonValue& value)> take;
};

// Parses one JSON text; JsonError names the position and what is wrong, JsonLimitError the
// limit it went past.
JsonValue ParseJson(std::string_view text, const JsonLimits& limits = {},
                    const JsonMemberStream* stream = nullptr);
// The compact form: no spaces, members in their stored order, non-ASCII kept as UTF-8.
std::string WriteJson(const JsonValue& value);

}  // namespace hotlaunch::platform
