#pragma once
// Text from outside (a request path, a file name) shown on a terminal: the bytes a terminal
// would act on become \xNN, so that a name cannot recolour, move or forge the lines around
// it. Valid UTF-8 stays as it is (café), except the C1 controls (U+0080 to U+009F, which
// some terminals take for escapes); a byte that is not part of valid UTF-8 is escaped too.
#include <cstdio>
#include <string>
#include <string_view>

namespace hotlaunch::tools {

// The length of the well-formed UTF-8 sequence at text[at] (1 for ASCII), or 0.
inline size_t Utf8SequenceAt(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  const size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                        : c >= 0xe0 && c <= 0xef ? 3
                        : c >= 0xf0 && c <= 0xf4 ? 4
                                                 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  unsigned long code = length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  // Shorter forms are overlong; surrogates and values past U+10FFFF are no characters.
  const unsigned long least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

inline bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

inline std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = Utf8SequenceAt(text, i);
    const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (length == 0 || c1 || c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// Each line of `text` made printable, the line breaks between them kept.
inline std::string PrintableLines(std::string_view text) {
  std::string out;
  while (true) {
    const size_t lf = text.find('\n');
    out += Printable(text.substr(0, lf));
    if (lf == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(lf + 1);
  }
}

}  // namespace hotlaunch::tools
