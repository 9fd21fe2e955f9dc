// The composite format on fmt, read as the invariant culture reads it: holes
// "{index[,alignment][:format]}", the escapes "{{" and "}}", the standard numeric formats
// (D, E, F, G, N, P, R, X with a precision) and the custom ones ("0", "#", ".", ",", "%",
// "E+0", sections split by ";", quoted and escaped literals). fmt makes the digits of
// floating-point values, correctly rounded; everything else works on those digits. A text
// without format strings or alignments ("启动中{0}%") takes the short way: the literal runs
// and the number go straight into the output.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <optional>

#include "hotlaunch/platform/format.h"

namespace hotlaunch::platform {

namespace {

// Indexes, alignments and precisions stay below this.
constexpr int kLimit = 1'000'000;
// Custom formats see a floating-point value through this many significant digits.
constexpr int kCustomDigits = 15;
// The shortest form of a double turns scientific beyond this many integer digits.
constexpr int kDoublePrecision = 15;

using Buffer = fmt::basic_memory_buffer<char, 128>;

void Put(Buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// Carries the whole format text, so a helper that sees just a part of it can still quote all of it
// in the FormatError. It keeps a view: the format must outlive this object. The call never
// returns, which is why callers have no return after it.
class Malformed {
 public:
  explicit Malformed(std::string_view format) : format_(format) {}
  [[noreturn]] void operator()(const std::string& why) const {
    throw FormatError("bad format text \"" + std::string(format_) + "\": " + why);
  }

 private:
  std::string_view format_;
};

// A number as decimal digits: 0.d1d2d3… × 10^scale, without leading or trailing zeros
// (zero has no digits).
struct Number {
  // The sign is kept apart from the digits, which hold the magnitude.
  bool negative = false;
  // Set by FromDouble. A floating value that is or rounds to zero keeps its minus ("-0"), a whole
  // number does not.
  bool floating = false;
  Buffer digits;
  // The count of integer digits when positive: 1234.5 is "12345" with scale 4, 0.05 is "5" with
  // scale -1.
  int scale = 0;

  // An index outside the digits on either side reads as '0'. This gives back trimmed trailing
  // zeros and the zeros between the point and the first digit, so callers need no bounds checks.
  char DigitAt(int j) const {
    return j >= 0 && j < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(j)] : '0';
  }
  bool IsZero() const { return digits.size() == 0; }
};

// Restores the rule of no trailing zeros. The scale stays, so 1200 becomes "12" with scale 4; with
// no digits left the scale goes back to 0, the one form of zero.
void TrimTrailingZeros(Number& n) {
  size_t size = n.digits.size();
  while (size > 0 && n.digits[size - 1] == '0') --size;
  n.digits.resize(size);
  if (size == 0) n.scale = 0;
}

void FromInteger(Number& n, const FormatArg& arg) {
  uint64_t magnitude = 0;
  if (const int64_t* i = std::get_if<int64_t>(&arg)) {
    n.negative = *i < 0;
    // Negated as unsigned: the lowest int64_t has no positive counterpart, and negating it as
    // signed would overflow.
    magnitude = n.negative ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
  } else {
    magnitude = std::get<uint64_t>(arg);
  }
  if (magnitude == 0) return;
  fmt::format_int text(magnitude);
  n.digits.append(text.data(), text.data() + text.size());
  // Taken before the trim, while the text still has all its integer digits.
  n.scale = static_cast<int>(text.size());
  TrimTrailingZeros(n);
}

// Reads fmt's text of a finite double ("-12.50", "1.25e+17") into `n`.
void FromText(Number& n, std::string_view text) {
  // "12.50" gives digits "125" and scale 2. "1.25e+17" gives the same digits, and scale 1 + 17 =
  // 18. `n` must be fresh, as digits and scale are added to what is there.
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    n.negative = true;
    ++i;
  }
  int integerDigits = 0;
  bool inFraction = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      inFraction = true;
      continue;
    }
    if (n.digits.size() == 0 && text[i] == '0') {  // a leading zero
      // Zeros right after the point move the scale instead of being stored: "0.05" ends as "5"
      // with scale -1.
      if (inFraction) --n.scale;
      continue;
    }
    n.digits.push_back(text[i]);
    if (!inFraction) ++integerDigits;
  }
  int exponent = 0;
  if (i < text.size()) {  // "e+17", "e-05"
    // Relies on fmt writing a sign after the "e" even for positive exponents; the two characters
    // are skipped together.
    const bool minus = text[i + 1] == '-';
    for (i += 2; i < text.size(); ++i) exponent = exponent * 10 + (text[i] - '0');
    if (minus) exponent = -exponent;
  }
  n.scale += integerDigits + exponent;
  TrimTrailingZeros(n);
}

// What the count given to FromDouble means: nothing for Shortest (the fewest digits that read back
// as the same double), digits after the point for Decimals, digits in total for Significant.
enum class Digits { Shortest, Decimals, Significant };

// Goes through fmt's text and FromText, so the rounding is done by fmt on the exact binary value.
// The value must be finite, since FromText understands digits alone; AppendValue deals with NaN
// and the infinities before.
void FromDouble(Number& n, double value, Digits kind, int count) {
  n.floating = true;
  Buffer text;
  auto out = std::back_inserter(text);
  switch (kind) {
    case Digits::Shortest:
      fmt::format_to(out, "{}", value);
      break;
    case Digits::Decimals:
      fmt::format_to(out, "{:.{}f}", value, count);
      break;
    case Digits::Significant:
      // The precision of "e" counts the digits after the point, one less than the significant
      // ones: 1234.5 with count 3 is asked for as ".2e" and comes back as "1.23e+03".
      fmt::format_to(out, "{:.{}e}", value, count > 0 ? count - 1 : 0);
      break;
  }
  FromText(n, std::string_view(text.data(), text.size()));
}

// Keeps the first `pos` digits, rounding half away from zero on the digits there are.
void Round(Number& n, int pos) {
  // `pos` may be negative or past the end. Negative leaves zero, since the first dropped place is
  // a 0 before the digits; past the end nothing is lost.
  int size = static_cast<int>(n.digits.size());
  int i = 0;
  while (i < pos && i < size) ++i;
  // The first dropped digit decides. To round up, the nines before it fall away and the next digit
  // grows: "1996" at 3 becomes "2", still with scale 4, so 2000. When all are nines, "996" at 2,
  // the result is "1" with the scale one higher, so 1000.
  if (i == pos && i < size && n.digits[static_cast<size_t>(i)] >= '5') {
    while (i > 0 && n.digits[static_cast<size_t>(i - 1)] == '9') --i;
    if (i > 0) {
      ++n.digits[static_cast<size_t>(i - 1)];
    } else {
      ++n.scale;
      n.digits[0] = '1';
      i = 1;
    }
  } else {
    while (i > 0 && n.digits[static_cast<size_t>(i - 1)] == '0') --i;
  }
  n.digits.resize(static_cast<size_t>(i));
  if (i == 0) {
    if (!n.floating) n.negative = false;
    n.scale = 0;
  }
}

// `minDigits` pads with zeros and never cuts. `plus` asks for a "+" on exponents from 0 up; a
// negative one gets its "-" either way.
void AppendExponent(Buffer& out, int exponent, char letter, int minDigits, bool plus) {
  out.push_back(letter);
  if (exponent < 0)
    out.push_back('-');
  else if (plus)
    out.push_back('+');
  fmt::format_int digits(exponent < 0 ? -static_cast<int64_t>(exponent) : exponent);
  for (int pad = minDigits - static_cast<int>(digits.size()); pad > 0; --pad) out.push_back('0');
  out.append(digits.data(), digits.data() + digits.size());
}

// Does not round: the number must already be cut to `decimals` places, as further digits are just
// left out. A value below 1 gets a single "0" before the point.
void AppendFixed(Buffer& out, const Number& n, int decimals, bool grouped) {
  if (n.scale > 0) {
    for (int j = 0; j < n.scale; ++j) {
      out.push_back(n.DigitAt(j));
      // Digits still to come before the point. In 1234567 the "1" has six to its right, so a comma
      // follows it.
      const int right = n.scale - 1 - j;
      if (grouped && right > 0 && right % 3 == 0) out.push_back(',');
    }
  } else {
    out.push_back('0');
  }
  if (decimals <= 0) return;
  out.push_back('.');
  // With a negative scale the index starts below 0 and DigitAt supplies the zeros: 0.05 reads
  // places -1 and 0, "05".
  for (int k = 0; k < decimals; ++k) out.push_back(n.DigitAt(n.scale + k));
}

void AppendScientific(Buffer& out, const Number& n, int decimals, char letter) {
  out.push_back(n.DigitAt(0));
  if (decimals > 0) {
    out.push_back('.');
    for (int k = 1; k <= decimals; ++k) out.push_back(n.DigitAt(k));
  }
  // The digits mean 0.d1d2…, but here one digit stands before the point, hence scale - 1. Zero has
  // scale 0 and would show as -1 without the special case.
  AppendExponent(out, n.IsZero() ? 0 : n.scale - 1, letter, 3, true);
}

// The shorter of fixed and scientific: scientific past `maxDigits` integer digits or
// below 0.0001.
void AppendGeneral(Buffer& out, const Number& n, int maxDigits, char letter) {
  int digPos = n.scale;
  bool scientific = false;
  // 0.0001 has scale -3 and stays fixed; 0.00001 has scale -4 and becomes "1E-05". Scientific form
  // then puts exactly one digit before the point.
  if (digPos > maxDigits || digPos < -3) {
    digPos = 1;
    scientific = true;
  }
  size_t d = 0;
  const size_t size = n.digits.size();
  if (digPos > 0) {
    do {
      // Integer places beyond the stored digits are trimmed zeros: "12" with scale 4 prints 1200.
      out.push_back(d < size ? n.digits[d++] : '0');
    } while (--digPos > 0);
  } else {
    out.push_back('0');
  }
  if (d < size || digPos < 0) {
    out.push_back('.');
    for (; digPos < 0; ++digPos) out.push_back('0');
    while (d < size) out.push_back(n.digits[d++]);
  }
  if (scientific) AppendExponent(out, n.scale - 1, letter, 2, true);
}

void AppendSign(Buffer& out, const Number& n) {
  if (n.negative && (n.floating || !n.IsZero())) out.push_back('-');
}

// A standard format: one letter and an optional precision ("D3", "N", "x8").
struct Standard {
  char letter = 0;
  int precision = -1;  // none given
};

// Nothing returned means the text is to be read as a custom format: "E+0" has a "+" where a
// precision digit would be. The letter itself is not checked here; AppendStandard rejects the ones
// it does not know.
std::optional<Standard> ParseStandard(std::string_view formatText, const Malformed& bad) {
  if (formatText.empty()) return std::nullopt;
  const char c = formatText[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  Standard standard{c, -1};
  if (formatText.size() == 1) return standard;
  int precision = 0;
  for (char d : formatText.substr(1)) {
    if (d < '0' || d > '9') return std::nullopt;  // a custom format that starts with a letter
    precision = precision * 10 + (d - '0');
    // Checked after each digit, so the next multiplication by 10 cannot overflow an int.
    if (precision >= kLimit)
      bad("precision " + std::string(formatText.substr(1)) + " is too large");
  }
  standard.precision = precision;
  return standard;
}

void AppendStandard(Buffer& out, const FormatArg& arg, Standard s, const Malformed& bad) {
  const double* real = std::get_if<double>(&arg);
  // Clears the ASCII bit that sets lower case apart. That is enough because the letter is known to
  // be A-Z or a-z.
  const char upper = static_cast<char>(s.letter & ~0x20);
  Number n;
  switch (upper) {
    case 'D':
    case 'X': {
      if (real) bad(std::string("the format ") + s.letter + " takes whole numbers only");
      if (upper == 'X') {
        // Negative numbers show their 64-bit two's complement, so -1 is sixteen F's. The precision
        // pads with zeros: 255 as "x8" is 000000ff.
        const uint64_t bits = std::holds_alternative<int64_t>(arg)
                                  ? static_cast<uint64_t>(std::get<int64_t>(arg))
                                  : std::get<uint64_t>(arg);
        Buffer hex;
        if (s.letter == 'X')
          fmt::format_to(std::back_inserter(hex), "{:X}", bits);
        else
          fmt::format_to(std::back_inserter(hex), "{:x}", bits);
        for (int pad = s.precision - static_cast<int>(hex.size()); pad > 0; --pad)
          out.push_back('0');
        out.append(hex.data(), hex.data() + hex.size());
        return;
      }
      FromInteger(n, arg);
      AppendSign(out, n);
      // Zero has scale 0 but still needs one digit. For "D3" the number 7 has one digit and gets
      // two zeros, 007; the padding comes after the sign and does not count it.
      const int digits = std::max(n.scale, 1);
      for (int pad = s.precision - digits; pad > 0; --pad) out.push_back('0');
      for (int j = 0; j < digits; ++j) out.push_back(n.DigitAt(j));
      return;
    }
    case 'F':
    case 'N': {
      const int decimals = s.precision < 0 ? 2 : s.precision;
      if (real)
        FromDouble(n, *real, Digits::Decimals, decimals);
      else
        FromInteger(n, arg);
      AppendSign(out, n);
      AppendFixed(out, n, decimals, upper == 'N');
      return;
    }
    case 'P': {
      // Two more decimals are asked of fmt below because the shift by 100 moves them before the
      // point: 0.12345 as "P1" is rounded to 0.123 and printed as 12.3 %.
      const int decimals = s.precision < 0 ? 2 : s.precision;
      if (real)
        FromDouble(n, *real, Digits::Decimals, decimals + 2);
      else
        FromInteger(n, arg);
      // Zero must keep scale 0, or AppendFixed would write it as "00".
      if (!n.IsZero()) n.scale += 2;
      AppendSign(out, n);
      AppendFixed(out, n, decimals, true);
      Put(out, " %");
      return;
    }
    case 'E': {
      const int decimals = s.precision < 0 ? 6 : s.precision;
      // One digit more than the decimals, for the one before the point. Doubles are rounded by
      // fmt, whole numbers by Round.
      if (real) {
        FromDouble(n, *real, Digits::Significant, decimals + 1);
      } else {
        FromInteger(n, arg);
        Round(n, decimals + 1);
      }
      AppendSign(out, n);
      AppendScientific(out, n, decimals, s.letter);
      return;
    }
    case 'G':
    case 'R': {
      if (upper == 'R' && !real) bad("the format R takes floating-point numbers only");
      const char letter = s.letter == 'g' || s.letter == 'r' ? 'e' : 'E';
      int maxDigits;
      if (real && (upper == 'R' || s.precision <= 0)) {
        FromDouble(n, *real, Digits::Shortest, 0);
        // A double whose shortest form has 16 or 17 digits may use that many integer places before
        // it turns scientific: 1234567890123456 stays as it is, while 1e15 needs 16 places for one
        // digit and becomes 1E+15.
        maxDigits = std::max(static_cast<int>(n.digits.size()), kDoublePrecision);
      } else if (real) {
        FromDouble(n, *real, Digits::Significant, s.precision);
        maxDigits = s.precision;
      } else {
        FromInteger(n, arg);
        // Without a precision the limit is the number's own length, so nothing is rounded and the
        // form stays fixed. With "G3", 12345 is cut to "123" with scale 5, past the limit of 3,
        // and prints 1.23E+04.
        maxDigits = s.precision > 0 ? s.precision : std::max(n.scale, 1);
        Round(n, maxDigits);
      }
      AppendSign(out, n);
      AppendGeneral(out, n, maxDigits, letter);
      return;
    }
    default:
      bad(std::string("unknown numeric format \"") + s.letter + "\"");
  }
}

// --- custom numeric formats ---

// Where section `which` (0 positive, 1 negative, 2 zero) of a custom format starts; the
// first section stands in for a missing or empty one.
size_t SectionStart(std::string_view formatText, int which) {
  // Gives an offset into the format; 0 is both the first section and the fallback, and
  // AppendCustom uses that to decide on the minus sign. In "0;(0);-" section 1 starts at 2 and
  // section 2 at 6. A ";" in quotes or after a backslash does not split.
  if (which == 0) return 0;
  for (size_t i = 0; i < formatText.size(); ++i) {
    const char c = formatText[i];
    if (c == '\'' || c == '"') {
      size_t close = formatText.find(c, i + 1);
      i = close == std::string_view::npos ? formatText.size() : close;
    } else if (c == '\\') {
      ++i;
    } else if (c == ';' && --which == 0) {
      return i + 1 < formatText.size() && formatText[i + 1] != ';' ? i + 1 : 0;
    }
  }
  return 0;
}

// What the placeholders of one section ask for.
struct CustomPlan {
  // Counts "0" and "#" alike, on both sides of the point.
  int digitCount = 0;
  // Placeholders before the point; PlanSection sets it to digitCount when there is no point.
  int decimalPos = -1;
  int firstDigit = INT_MAX;  // placeholder index of the first "0"
  int lastDigit = 0;         // placeholders up to and including the last "0"
  int scaleAdjust = 0;       // "%" multiplies by 100, "," before the point divides by 1000
  bool thousandSeps = false;
  bool scientific = false;
};

// True when an exponent pattern ("E0", "e+00", "E-0") starts at `i`.
bool ExponentAt(std::string_view section, size_t i) {
  const size_t next = i + 1;
  if (next < section.size() && section[next] == '0') return true;
  return next + 1 < section.size() && (section[next] == '+' || section[next] == '-') &&
         section[next + 1] == '0';
}

// A first pass that writes nothing. It must step over quotes, escapes and exponents just as the
// loop in AppendCustom does, or the two would number the placeholders differently.
CustomPlan PlanSection(std::string_view section) {
  CustomPlan p;
  int thousandPos = -1, thousandCount = 0;
  for (size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    switch (c) {
      case '#':
        ++p.digitCount;
        break;
      case '0':
        if (p.firstDigit == INT_MAX) p.firstDigit = p.digitCount;
        ++p.digitCount;
        p.lastDigit = p.digitCount;
        break;
      case '.':
        if (p.decimalPos < 0) p.decimalPos = p.digitCount;
        break;
      case ',':
        // What a comma means is known only once the point is found, so the place and length of the
        // latest run are kept. A run that turns out to touch the point scales, one between
        // placeholders groups: "0,," divides by a million, "#,##0" groups, and "0,0," does both,
        // grouping and dividing by 1000.
        if (p.digitCount > 0 && p.decimalPos < 0) {
          if (thousandPos >= 0) {
            if (thousandPos == p.digitCount) {
              ++thousandCount;
              break;
            }
            p.thousandSeps = true;
          }
          thousandPos = p.digitCount;
          thousandCount = 1;
        }
        break;
      case '%':
        p.scaleAdjust += 2;
        break;
      case '\'':
      case '"': {
        size_t close = section.find(c, i + 1);
        i = close == std::string_view::npos ? section.size() : close;
        break;
      }
      case '\\':
        ++i;
        break;
      case 'E':
      case 'e':
        if (ExponentAt(section, i)) {
          p.scientific = true;
          ++i;
          // Steps to the last zero of the exponent, so that its zeros are not counted as digit
          // placeholders.
          if (section[i] == '+' || section[i] == '-') ++i;
          while (i + 1 < section.size() && section[i + 1] == '0') ++i;
        }
        break;
      default:
        break;
    }
  }
  if (p.decimalPos < 0) p.decimalPos = p.digitCount;
  if (thousandPos >= 0) {
    if (thousandPos == p.decimalPos)
      p.scaleAdjust -= thousandCount * 3;
    else
      p.thousandSeps = true;
  }
  return p;
}

std::string_view SectionAt(std::string_view formatText, size_t start) {
  std::string_view rest = formatText.substr(start);
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\'' || c == '"') {
      size_t close = rest.find(c, i + 1);
      i = close == std::string_view::npos ? rest.size() : close;
    } else if (c == '\\') {
      ++i;
    } else if (c == ';') {
      return rest.substr(0, i);
    }
  }
  return rest;
}

void AppendCustom(Buffer& out, const FormatArg& arg, std::string_view formatText) {
  Number n;
  // 15 digits hide the noise of binary fractions: 0.1 + 0.2 is seen as 0.3.
  if (const double* real = std::get_if<double>(&arg))
    FromDouble(n, *real, Digits::Significant, kCustomDigits);
  else
    FromInteger(n, arg);

  // The section is first picked by the value before rounding; the loop below may still move to the
  // zero section.
  size_t start = SectionStart(formatText, n.IsZero() ? 2 : n.negative ? 1 : 0);
  std::string_view section;
  CustomPlan p;
  for (;;) {
    section = SectionAt(formatText, start);
    p = PlanSection(section);
    // Also ends the second pass after a value rounded to zero, so the loop runs at most twice and
    // the scale adjustment of the second section is not applied.
    if (n.IsZero()) {
      if (!n.floating) n.negative = false;
      n.scale = 0;
      break;
    }
    n.scale += p.scaleAdjust;
    // Scientific keeps as many digits as there are placeholders; otherwise it is the integer
    // digits plus the placeholders after the point. 1234.567 in "0.00" keeps 4 + 2 digits,
    // 1234.57. For 0.256 in "0%" the scale is already 2, so two digits stay: 26%.
    Round(n, p.scientific ? p.digitCount : n.scale + p.digitCount - p.decimalPos);
    if (!n.IsZero()) break;
    const size_t zeroStart = SectionStart(formatText, 2);
    if (zeroStart == start) break;
    start = zeroStart;  // rounded to zero: the zero section, planned afresh
  }

  // Placeholders count down from the integer digits to 0 at the point, then negative.
  int digPos, adjust;
  // In scientific form the digits fill the placeholders from the left and the exponent takes up
  // the difference. Otherwise `adjust` is how many integer digits exceed the placeholders, or,
  // when negative, how many placeholders stay without a digit: 7 in "000" gives -2.
  if (p.scientific) {
    digPos = p.decimalPos;
    adjust = 0;
  } else {
    digPos = std::max(n.scale, p.decimalPos);
    adjust = n.scale - p.decimalPos;
  }
  // Turns the placeholder indexes into the countdown of digPos. Missing digits are written as
  // zeros from firstDigit down to just above lastDigit: "#0.0#" gives 1 and -1, so 5 prints as
  // 5.0.
  const int firstDigit = p.firstDigit < p.decimalPos ? p.decimalPos - p.firstDigit : 0;
  const int lastDigit = p.lastDigit > p.decimalPos ? p.decimalPos - p.lastDigit : 0;
  // A negative section of its own writes whatever sign it wants, so the minus is added just when
  // the first section stands in.
  if (n.negative && start == 0 && !n.IsZero()) out.push_back('-');

  size_t d = 0;
  auto next = [&]() -> char { return d < n.digits.size() ? n.digits[d++] : '\0'; };
  auto digitsLeft = [&] { return d < n.digits.size(); };
  auto group = [&] {
    // Must run before digPos is lowered, while it is still the place of the digit just written:
    // for 1234 the "1" is at 4, and (4 - 1) % 3 == 0 puts the comma after it.
    if (p.thousandSeps && digPos > 1 && (digPos - 1) % 3 == 0) out.push_back(',');
  };
  bool decimalWritten = false;
  bool scientific = p.scientific;
  for (size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    // The point is in this test too, so that ".0" still prints the integer digits of 12.5 before
    // it.
    if (adjust > 0 && (c == '#' || c == '0' || c == '.')) {
      // More integer digits than placeholders: the extra ones come first.
      for (; adjust > 0; --adjust, --digPos) {
        const char digit = next();
        out.push_back(digit ? digit : '0');
        group();
      }
    }
    switch (c) {
      case '#':
      case '0': {
        char digit;
        // This placeholder lies left of the number's first digit, so no digit is consumed; it
        // shows a zero from the first "0" on and nothing before it.
        if (adjust < 0) {
          ++adjust;
          digit = digPos <= firstDigit ? '0' : '\0';
        } else {
          digit = next();
          // Zeros trimmed from an integer come back even on "#", since digPos is still above
          // lastDigit there: 1200 in "####" prints in full. After the last "0" behind the point,
          // missing digits vanish.
          if (!digit) digit = digPos > lastDigit ? '0' : '\0';
        }
        if (digit) {
          out.push_back(digit);
          group();
        }
        --digPos;
        break;
      }
      case '.':
        if (digPos != 0 || decimalWritten) break;
        // The point appears when a "0" demands decimals or digits are left for a "#": "0.##"
        // prints 5 as "5" and 5.25 as "5.25".
        if (lastDigit < 0 || (p.decimalPos < p.digitCount && digitsLeft())) {
          out.push_back('.');
          decimalWritten = true;
        }
        break;
      case ',':
        break;
      case '\'':
      case '"': {
        size_t close = section.find(c, i + 1);
        const size_t end = close == std::string_view::npos ? section.size() : close;
        Put(out, section.substr(i + 1, end - i - 1));
        i = end;
        break;
      }
      case '\\':
        // A backslash at the very end has nothing to escape and writes nothing.
        if (i + 1 < section.size()) out.push_back(section[++i]);
        break;
      case 'E':
      case 'e':
        if (scientific && ExponentAt(section, i)) {
          ++i;
          bool plus = false;
          if (section[i] == '+' || section[i] == '-') plus = section[i++] == '+';
          int zeros = 1;
          while (i + 1 < section.size() && section[i + 1] == '0') {
            ++i;
            ++zeros;
          }
          // The digits before the point use decimalPos places, and the exponent is what remains of
          // the scale: 1234 in "0.00E+00" has scale 4 and one such place, so 1.23E+03. The zeros
          // set the least width, up to 10, the most digits an int can have.
          AppendExponent(out, n.IsZero() ? 0 : n.scale - p.decimalPos, c, std::min(zeros, 10),
                         plus);
          scientific = false;
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
        break;
    }
  }
}

// --- holes ---

// Appends the value of the one argument for a hole's format string.
void AppendValue(Buffer& out, const FormatArg& arg, std::string_view formatText,
                 const Malformed& bad) {
  if (const std::string_view* text = std::get_if<std::string_view>(&arg)) {
    Put(out, *text);  // texts have no format of their own
    return;
  }
  // Comes before the formats are looked at, so NaN and the infinities print the same whatever the
  // hole asks for.
  if (const double* real = std::get_if<double>(&arg); real && !std::isfinite(*real)) {
    Put(out, std::isnan(*real) ? "NaN" : *real < 0 ? "-Infinity" : "Infinity");
    return;
  }
  // An empty text has to be caught here: ParseStandard would pass it on as a custom format, and
  // one without placeholders prints no digits.
  if (formatText.empty()) {
    if (const int64_t* i = std::get_if<int64_t>(&arg)) {
      fmt::format_int text(*i);
      out.append(text.data(), text.data() + text.size());
    } else if (const uint64_t* u = std::get_if<uint64_t>(&arg)) {
      fmt::format_int text(*u);
      out.append(text.data(), text.data() + text.size());
    } else {
      AppendStandard(out, arg, Standard{'G', -1}, bad);
    }
    return;
  }
  if (std::optional<Standard> standard = ParseStandard(formatText, bad))
    AppendStandard(out, arg, *standard, bad);
  else
    AppendCustom(out, arg, formatText);
}

// Characters, not bytes, count towards an alignment.
int CountCharacters(std::string_view text) {
  int count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out: "启动" is six bytes and counts
  // as 2.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a whole number below kLimit at `i`; false when there is no digit.
bool ReadNumber(std::string_view format, size_t& i, int& value, const Malformed& bad,
                const char* what) {
  // On success `i` rests on the first character after the digits; on false it has not moved.
  if (i >= format.size() || !IsDigit(format[i])) return false;
  value = 0;
  for (; i < format.size() && IsDigit(format[i]); ++i) {
    value = value * 10 + (format[i] - '0');
    if (value >= kLimit) bad(std::string(what) + " is too large");
  }
  return true;
}

void SkipSpaces(std::string_view format, size_t& i) {
  while (i < format.size() && format[i] == ' ') ++i;
}

// The plain "{0}" of a whole number, the label's case, without a detour through a piece.
bool AppendPlainWhole(std::string& out, std::string_view format, size_t i, const FormatArg& arg) {
  // `i` is at the "{". False leaves `out` untouched, and the caller then parses the hole in full.
  if (format.size() - i < 3 || format[i + 1] != '0' || format[i + 2] != '}') return false;
  if (const int64_t* n = std::get_if<int64_t>(&arg)) {
    fmt::format_int text(*n);
    out.append(text.data(), text.size());
    return true;
  }
  if (const uint64_t* n = std::get_if<uint64_t>(&arg)) {
    fmt::format_int text(*n);
    out.append(text.data(), text.size());
    return true;
  }
  return false;
}

}  // namespace

void FormatInto(std::string& out, std::string_view format, const FormatArg& arg) {
  // The string's old content goes first, so neither `format` nor a text argument may point into
  // `out`. When FormatError is thrown, `out` keeps what was written up to then.
  out.clear();
  const Malformed bad(format);
  Buffer piece;
  size_t i = 0;
  while (i < format.size()) {
    size_t brace = i;
    while (brace < format.size() && format[brace] != '{' && format[brace] != '}') ++brace;
    out.append(format.data() + i, brace - i);
    if (brace == format.size()) break;
    i = brace;
    // Tested before anything else about a brace, so "{{0}}" comes out as the literal "{0}" and is
    // not taken for a hole.
    if (i + 1 < format.size() && format[i + 1] == format[i]) {  // "{{" or "}}"
      out.push_back(format[i]);
      i += 2;
      continue;
    }
    if (format[i] == '}') bad("a \"}\" that closes no placeholder (write \"}}\" for one)");
    if (AppendPlainWhole(out, format, i, arg)) {
      i += 3;
      continue;
    }

    ++i;
    int index = 0;
    if (!ReadNumber(format, i, index, bad, "the argument index"))
      bad("a placeholder starts with its argument index (write \"{{\" for a \"{\")");
    if (index != 0)
      bad("placeholder {" + std::to_string(index) + "}: there is only the argument {0}");
    SkipSpaces(format, i);
    int width = 0;
    bool left = false;
    if (i < format.size() && format[i] == ',') {
      ++i;
      SkipSpaces(format, i);
      if (i < format.size() && format[i] == '-') {
        left = true;
        ++i;
      }
      if (!ReadNumber(format, i, width, bad, "the alignment"))
        bad("an alignment is a whole number after the \",\"");
      SkipSpaces(format, i);
    }
    std::string_view formatText;
    if (i < format.size() && format[i] == ':') {
      const size_t start = ++i;
      // The format ends at the first "}", even one inside quotes or after a backslash.
      while (i < format.size() && format[i] != '}') {
        if (format[i] == '{') bad("a format string holds no \"{\"");
        ++i;
      }
      formatText = format.substr(start, i - start);
    }
    if (i >= format.size() || format[i] != '}') bad("a placeholder is not closed by \"}\"");
    ++i;

    // The value goes to a buffer of its own because its length must be known before right-aligned
    // text can be padded; the buffer is reused from hole to hole.
    piece.clear();
    AppendValue(piece, arg, formatText, bad);
    const std::string_view value(piece.data(), piece.size());
    // The width is a minimum: a longer value gives a negative pad and is written whole. "{0,5}"
    // puts three spaces before 42, "{0,-5}" puts them after it.
    const int pad = width - CountCharacters(value);
    if (pad > 0 && !left) out.append(static_cast<size_t>(pad), ' ');
    out.append(value);
    if (pad > 0 && left) out.append(static_cast<size_t>(pad), ' ');
  }
}

std::string Format(std::string_view format, const FormatArg& arg) {
  std::string out;
  FormatInto(out, format, arg);
  return out;
}

}  // namespace hotlaunch::platform
