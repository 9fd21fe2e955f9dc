// The JSON reader (RFC 8259): one pass over the text that builds the launcher's values as it
// goes, with the limits checked at each value. It holds nothing of a token beside the value it
// becomes (a text is decoded once, into a buffer of its final size), and its errors quote at
// most a few bytes of the text: what is read from outside costs about its own size again,
// whatever it holds. (nlohmann's lexer kept a copy of every token and of every blank run
// before it, and put the whole token, control characters spelled out eight times as long,
// into its error message: 4 MiB of tabs made an error text of 32 MiB.)
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hotlaunch/platform/json.h"

namespace hotlaunch::platform {

namespace {
// A double from text the reader has already checked against the JSON number grammar. The
// standard library's from_chars where it reads doubles; libc++ 14 (the web build's) does
// not, and there a stream on the classic locale reads it, whatever locale the host set.
std::from_chars_result ReadDouble(const char* first, const char* last, double& value) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  return std::from_chars(first, last, value);
#else
  std::istringstream in(std::string(first, last));
  in.imbue(std::locale::classic());
  in >> value;
  if (in.fail()) return {first, std::errc::result_out_of_range};
  return {last, std::errc()};
#endif
}

class Reader {
 public:
  Reader(std::string_view text, const JsonLimits& limits, const JsonMemberStream* stream)
      : text_(text), limits_(limits), stream_(stream) {}

  JsonValue Read() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;  // a byte-order mark, as editors write it
    SkipBlanks();
    JsonValue root = Value();
    SkipBlanks();
    // A NUL byte ends the text, as it did for the reader before this one: a file padded
    // with zeros still reads.
    if (at_ < text_.size() && text_[at_] != '\0')
      Fail("value", "unexpected " + Quote(at_) + "; expected end of input");
    return root;
  }

 private:
  struct Container {
    JsonValue value;  // an array or an object
    std::string key;  // of the member being read, in an object
    bool streamed = false;
  };

  [[noreturn]] void Fail(std::string_view context, const std::string& what) const {
    size_t line = 1, column = 0;
    const size_t end = std::min(at_ + 1, text_.size());
    for (size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    throw JsonError("line " + std::to_string(line) + ", column " + std::to_string(column) +
                    ": syntax error while parsing " + std::string(context) + " - " + what);
  }
  // The byte at `i` as an error names it, or "end of input".
  std::string Quote(size_t i) const {
    if (i >= text_.size()) return "end of input";
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c < 0x20 || c >= 0x7f) {
      constexpr char kHex[] = "0123456789ABCDEF";
      return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xf];
    }
    return std::string("'") + static_cast<char>(c) + "'";
  }

  void SkipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool Next(char c) {
    SkipBlanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void Count() {
    if (++values_ > limits_.maxValues)
      throw JsonLimitError("JSON holding more than " + std::to_string(limits_.maxValues) +
                           " values");
  }

  // A value and, for arrays and objects, everything inside it, without recursion: the
  // open containers are a stack of their own.
  JsonValue Value() {
    std::vector<Container> open;
    JsonValue done;
    for (;;) {
      // Read one value, or open a container.
      SkipBlanks();
      if (at_ >= text_.size())
        Fail("value", "unexpected end of input; expected '[', '{', or a literal");
      const char c = text_[at_];
      bool opened = false;
      if (c == '[' || c == '{') {
        Count();
        if (open.size() >= static_cast<size_t>(limits_.maxDepth))
          throw JsonLimitError("JSON nested deeper than " + std::to_string(limits_.maxDepth) +
                               " levels");
        ++at_;
        Container next;
        if (c == '[') {
          next.value = JsonArray{};
        } else {
          next.value = JsonObject{};
          // The streamed table: the root's first member of that name, when it is an object.
          next.streamed = stream_ && !streamedOne_ && open.size() == 1 &&
                          open[0].value.IsObject() && open[0].key == stream_->objectName;
          streamedOne_ = streamedOne_ || next.streamed;
        }
        open.push_back(std::move(next));
        opened = true;
        // An empty container closes at once; otherwise its first key or value follows.
        if (Next(c == '[' ? ']' : '}')) {
          done = std::move(open.back().value);
          open.pop_back();
          opened = false;
        } else if (c == '{') {
          ReadKey(open.back().key);
        }
      } else {
        Count();
        done = Scalar("value");
      }
      if (opened) continue;
      // `done` is complete: it goes into its container, which may then close too.
      for (;;) {
        if (open.empty()) return done;
        Container& into = open.back();
        if (into.streamed)
          stream_->take(into.key, done);
        else if (into.value.IsObject())
          into.value.AsObject().emplace_back(std::move(into.key), std::move(done));
        else
          into.value.AsArray().push_back(std::move(done));
        const bool array = into.value.IsArray();
        const char* context = array ? "array" : "object";
        if (Next(',')) {
          if (!array) ReadKey(into.key);
          break;  // the next value of this container
        }
        if (!Next(array ? ']' : '}'))
          Fail(context,
               "unexpected " + Quote(at_) + "; expected " + (array ? "']' or ','" : "'}' or ','"));
        done = std::move(into.value);
        open.pop_back();
      }
    }
  }

  void ReadKey(std::string& key) {
    SkipBlanks();
    if (at_ >= text_.size() || text_[at_] != '"')
      Fail("object key", "unexpected " + Quote(at_) + "; expected string literal");
    key = Text("object key");
    if (!Next(':')) Fail("object separator", "unexpected " + Quote(at_) + "; expected ':'");
  }

  JsonValue Scalar(std::string_view context) {
    const char c = text_[at_];
    if (c == '"') return Text(context);
    if (c == '-' || (c >= '0' && c <= '9')) return Number(context);
    size_t matched = 0;  // the longest start of a literal that the text has
    for (auto [word, value] : {std::pair<std::string_view, JsonValue>{"true", true},
                               {"false", false},
                               {"null", nullptr}}) {
      size_t n = 0;
      while (n < word.size() && at_ + n < text_.size() && text_[at_ + n] == word[n]) ++n;
      if (n == word.size()) {
        at_ += n;
        return value;
      }
      matched = std::max(matched, n);
    }
    const bool begun = matched > 0;
    at_ += matched;
    Fail(context, begun ? "invalid literal"
                        : "unexpected " + Quote(at_) + "; expected '[', '{', or a literal");
  }

  // A text: first measured (its decoded length is at most its raw one), then decoded into
  // a buffer of that size.
  std::string Text(std::string_view context) {
    ++at_;  // the opening quote
    size_t end = at_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    if (end >= text_.size()) {
      at_ = text_.size();
      Fail(context, "invalid string: missing closing quote");
    }
    std::string out;
    out.reserve(end - at_);
    while (at_ < end) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '\\') {
        Escape(out, context);
      } else if (c < 0x20) {
        Fail(context, "invalid string: control character " + Quote(at_) + " must be escaped");
      } else if (c < 0x80) {
        // A run of plain characters in one piece.
        size_t run = at_ + 1;
        while (run < end && static_cast<unsigned char>(text_[run]) >= 0x20 &&
               static_cast<unsigned char>(text_[run]) < 0x80 && text_[run] != '\\')
          ++run;
        out.append(text_.substr(at_, run - at_));
        at_ = run;
      } else {
        Utf8(out, context);
      }
    }
    ++at_;  // the closing quote
    return out;
  }

  void Escape(std::string& out, std::string_view context) {
    const char e = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
    at_ += 2;
    switch (e) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        at_ -= 1;
        Fail(context, "invalid string: forbidden character after backslash");
    }
    uint32_t code = Hex4(context);
    if (code >= 0xDC00 && code <= 0xDFFF)
      Fail(context, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(at_, 2) != "\\u")
        Fail(context,
             "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
      at_ += 2;
      const uint32_t low = Hex4(context);
      if (low < 0xDC00 || low > 0xDFFF)
        Fail(context,
             "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  uint32_t Hex4(std::string_view context) {
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const char h = at_ < text_.size() ? text_[at_] : '\0';
      code <<= 4;
      if (h >= '0' && h <= '9')
        code |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        code |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        code |= static_cast<uint32_t>(h - 'A' + 10);
      else
        Fail(context, "invalid string: '\\u' must be followed by 4 hex digits");
    }
    return code;
  }

  // One UTF-8 sequence, well formed as RFC 3629 has it (no overlong forms, no surrogates,
  // nothing past U+10FFFF).
  void Utf8(std::string& out, std::string_view context) {
    const auto byte = [this](size_t i) {
      return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0u;
    };
    const unsigned first = byte(0);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (first >= 0xC2 && first <= 0xDF) {
      length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      length = 3;
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      length = 4;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
    }
    bool valid = length != 0 && byte(1) >= low && byte(1) <= high;
    for (size_t i = 2; valid && i < length; ++i) valid = byte(i) >= 0x80 && byte(i) <= 0xBF;
    if (!valid) Fail(context, "invalid string: ill-formed UTF-8 byte");
    out.append(text_.substr(at_, length));
    at_ += length;
  }

  JsonValue Number(std::string_view context) {
    const size_t start = at_;
    auto digits = [this] {
      const size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    const bool negative = text_[at_] == '-';
    if (negative) ++at_;
    const size_t integerStart = at_;
    const size_t integerDigits = digits();
    if (integerDigits == 0) Fail(context, "invalid number; expected digit after '-'");
    if (integerDigits > 1 && text_[integerStart] == '0') {
      at_ = integerStart + 1;
      Fail(context, "invalid number; leading zeros are not allowed");
    }
    bool integer = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      integer = false;
      if (digits() == 0) Fail(context, "invalid number; expected digit after '.'");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      integer = false;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) Fail(context, "invalid number; expected digit after exponent sign");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (integer) {
      if (negative) {
        int64_t n = 0;
        if (std::from_chars(first, last, n).ec == std::errc()) return n;
      } else {
        uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) {
          if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(u);
          return u;
        }
      }
    }
    double d = 0;
    const auto [end, ec] = ReadDouble(first, last, d);
    if (ec == std::errc::result_out_of_range && Underflows(start)) return negative ? -0.0 : 0.0;
    if (ec != std::errc() || end != last) {
      const std::string_view token = text_.substr(start, std::min<size_t>(at_ - start, 40));
      throw JsonError("number overflow parsing '" + std::string(token) +
                      (at_ - start > 40 ? "…" : "") + "'");
    }
    return d;
  }

  // Whether the number at `start` (checked already) is too small for a double rather than
  // too large: the power of ten of its first significant digit is negative.
  bool Underflows(size_t start) const {
    size_t i = start + (text_[start] == '-' ? 1 : 0);
    long long place = 0;
    bool significant = false;
    for (; i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; ++i) {
      significant = significant || text_[i] != '0';
      if (significant) ++place;
    }
    if (i < text_.size() && text_[i] == '.') {
      for (++i; i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; ++i) {
        if (significant) continue;
        if (text_[i] != '0') significant = true;
        --place;
      }
      if (significant && place <= 0) ++place;  // the first nonzero digit after the point
    }
    if (!significant) return true;  // zero
    long long exponent = 0;
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      const bool down = i < text_.size() && text_[i] == '-';
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      for (; i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; ++i)
        exponent = std::min<long long>(exponent * 10 + (text_[i] - '0'), 1'000'000'000);
      if (down) exponent = -exponent;
    }
    return place + exponent < 0;
  }

  std::string_view text_;
  const JsonLimits& limits_;
  const JsonMemberStream* stream_;
  size_t at_ = 0;
  size_t values_ = 0;
  bool streamedOne_ = false;
};

}  // namespace

JsonValue ParseJson(std::string_view text, const JsonLimits& limits,
                    const JsonMemberStream* stream) {
  return Reader(text, limits, stream).Read();
}

}  // namespace hotlaunch::platform
