/*
 * Checks LoadDllRefType::Format, which fills the argument {0} of a composite format text. Both
 * tables pass their rows through FormatWith, which unpacks a variant so that one table can mix
 * argument types. The first table fixes the exact output for alignment, standard formats and
 * custom formats; the second fixes that malformed texts throw std::invalid_argument with a message
 * that quotes the text and gives the reason. Rows share no state, and a mismatch in one row is
 * reported without ending the loop.
 */
#include "hotlaunch/launcher/load_dll_ref_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

namespace hotlaunch::launcher {
namespace {

using Arg = std::variant<int, int64_t, uint64_t, double, std::string, bool>;

// std::visit hands Format the held value under its own type, just as a direct call would. The type
// shows in the result: -1 as int64_t under X gives sixteen F digits, one for each four bits.
std::string FormatWith(const char* format, const Arg& arg) {
  return std::visit([&](const auto& v) { return LoadDllRefType::Format(format, v); }, arg);
}

TEST(LoadDllRefTypeTest, FormatFillsTheOnePlaceholder) {
  EXPECT_EQ(LoadDllRefType::Format("value {0}!", 7), "value 7!");
  EXPECT_EQ(LoadDllRefType::Format("{0}", std::string("text")), "text");
  // Braces pair up from the left: "{{" is a literal brace, "{0}" the hole, "}}" the closing
  // literal, which leaves {1.5}.
  EXPECT_EQ(LoadDllRefType::Format("{{{0}}}", 1.5), "{1.5}");
  EXPECT_EQ(LoadDllRefType::Format("{0}", true), "True");
  EXPECT_EQ(LoadDllRefType::Format("no placeholder", 3), "no placeholder");
  EXPECT_THROW(LoadDllRefType::Format("{1}", 3), std::invalid_argument);
  EXPECT_THROW(LoadDllRefType::Format("{0", 3), std::invalid_argument);
}

// The composite format as the invariant culture reads it.
TEST(LoadDllRefTypeTest, CompositeFormatTable) {
  // The magnitude of this value does not fit in int64_t, so code that negates first and then
  // prints digits would overflow; the N0 row catches that.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* format;
    // The held type also decides which formats are allowed: D and X take whole numbers only, R
    // floating-point numbers only, while F, N, E and P take both.
    Arg arg;
    const char* expected;
  };
  // Alignment works on the formatted text: 1234 under N1 is "1,234.0", seven characters, so a
  // width of 8 adds one space on the left; a negative width pads on the right, and a longer text
  // is never cut. Exact midpoints differ by type: the whole number 125 under E1 rounds up to
  // 1.3E+002, but the double 0.125 under F2 goes to 0.12. In custom formats each comma right
  // before the decimal point or the end divides by 1000, so "0,," turns 1234567890 into 1234.56789
  // and prints 1235.
  const Case cases[] = {
      // holes, alignment, escapes
      {"{0}", 7, "7"},
      {"[{0,5}]", 7, "[    7]"},
      {"[{0,-5}]", 7, "[7    ]"},
      {"[{0 , 3}]", 7, "[  7]"},
      {"[{0,8:N1}]", 1234, "[ 1,234.0]"},
      {"[{0,-4}]", std::string("值"), "[值   ]"},
      {"[{0,2}]", std::string("long"), "[long]"},
      {"}}{{{0}}}", 1, "}{1}"},
      {"{0:}", 5, "5"},
      // standard formats on whole numbers
      {"{0:D3}", 7, "007"},
      {"{0:d3}", -7, "-007"},
      {"{0:D}", 42, "42"},
      {"{0:D1}", 1000, "1000"},
      {"{0:X}", 255, "FF"},
      {"{0:x4}", 255, "00ff"},
      {"{0:X}", int64_t{-1}, "FFFFFFFFFFFFFFFF"},
      {"{0:N}", 1234567, "1,234,567.00"},
      {"{0:N0}", kMin, "-9,223,372,036,854,775,808"},
      {"{0:F}", 3, "3.00"},
      {"{0:F1}", -3, "-3.0"},
      {"{0:E}", 12345, "1.234500E+004"},
      {"{0:e2}", 12345, "1.23e+004"},
      {"{0:E1}", 125, "1.3E+002"},
      {"{0:E0}", 0, "0E+000"},
      {"{0:P}", 1, "100.00 %"},
      {"{0:P0}", -1, "-100 %"},
      {"{0:G}", 1000, "1000"},
      {"{0:G2}", 12345, "1.2E+04"},
      {"{0}", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      // standard formats on floating point
      {"{0}", 1.5, "1.5"},
      {"{0}", 0.1 + 0.2, "0.30000000000000004"},
      {"{0}", 1e14, "100000000000000"},
      {"{0}", 1e15, "1E+15"},
      {"{0}", 0.0001, "0.0001"},
      {"{0}", 0.00001, "1E-05"},
      {"{0}", -0.0, "-0"},
      {"{0:R}", 0.1, "0.1"},
      {"{0:G3}", 3.14159, "3.14"},
      {"{0:g2}", 0.000012345, "1.2e-05"},
      {"{0:F2}", 1.005, "1.00"},  // the exact value lies below the midpoint
      {"{0:F2}", 0.125, "0.12"},  // an exact midpoint goes to the even digit
      {"{0:F2}", -0.001, "-0.00"},
      {"{0:F0}", 2.5, "2"},
      {"{0:N2}", 1234567.891, "1,234,567.89"},
      {"{0:E3}", 0.000123456, "1.235E-004"},
      {"{0:e}", -2.0, "-2.000000e+000"},
      {"{0:P1}", 0.125, "12.5 %"},
      {"[{0,10:F3}]", 3.14159, "[     3.142]"},
      {"{0:F2}", std::nan(""), "NaN"},
      {"{0:N}", inf, "Infinity"},
      {"{0:0.00}", -inf, "-Infinity"},
      // custom formats
      {"{0:00}", 7, "07"},
      {"{0:00}", 7.0, "07"},
      {"{0:0.00}", 1.5, "1.50"},
      {"{0:0.00}", 5, "5.00"},
      {"{0:0.00}", 1.005, "1.01"},  // custom formats see 15 significant digits
      {"{0:0.##}", 2.0, "2"},
      {"{0:0.##}", 1.05, "1.05"},
      {"{0:0.#}", 1.05, "1.1"},
      {"{0:#.##}", 0.5, ".5"},
      {"{0:#}", 0, ""},
      {"{0:0}", -0.4, "0"},
      {"{0:#,##0}", 1234567, "1,234,567"},
      {"{0:#,##0.00}", -1234.5, "-1,234.50"},
      {"{0:00,000}", 12, "00,012"},
      {"{0:0,,}", 1234567890, "1235"},
      {"{0:#,##0,.0}", 1234567, "1,234.6"},
      {"{0:0%}", 0.25, "25%"},
      {"{0:0.0E+00}", 12345.0, "1.2E+04"},
      {"{0:0.###e-0}", 0.000123456, "1.235e-4"},
      {"{0:0;(0);zero}", -5, "(5)"},
      {"{0:0;(0);zero}", 0, "zero"},
      {"{0:0;(0);zero}", 0.004, "zero"},  // rounded to zero: the zero section
      {"{0:0;;zero}", -5, "-5"},          // an empty section stands for the first
      {"{0:0 'items'}", 3, "3 items"},
      {"{0:\\#0}", 3, "#3"},
      {"{0:abc}", 5, "abc"},
      {"{0:#a}", 255, "255a"},
      {"{0:x0}", 255, "ff"},  // a letter and digits: a standard format
      // texts and booleans take no format of their own
      {"{0:D3}", std::string("ab"), "ab"},
      {"{0,6:N2}", true, "  True"},
  };
  for (const Case& c : cases) {
    // The try sits inside the loop so that a row that throws is reported with its format text and
    // the rows after it still run.
    try {
      EXPECT_EQ(FormatWith(c.format, c.arg), c.expected) << c.format;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.format << ": " << e.what();
    }
  }
}

TEST(LoadDllRefTypeTest, MalformedTextsAreErrorsThatNameTheText) {
  struct Case {
    const char* format;
    Arg arg;
    // Only a fragment of the message, so the wording around it can change without touching the
    // table.
    const char* why;
  };
  // After the index only a comma, a colon or the closing brace can follow, so "{0;5}" counts as
  // not closed. Huge widths and precisions are refused instead of producing a million characters.
  const Case cases[] = {
      {"{}", 1, "argument index"},
      {"{1}", 1, "only the argument {0}"},
      {"{-1}", 1, "argument index"},
      {"{ 0}", 1, "argument index"},
      {"{a}", 1, "argument index"},
      {"{0", 1, "not closed"},
      {"{0:D3", 1, "not closed"},
      {"{0,}", 1, "alignment"},
      {"{0,x}", 1, "alignment"},
      {"{0;5}", 1, "not closed"},
      {"{0:{}}", 1, "holds no \"{\""},
      {"a } b", 1, "closes no placeholder"},
      {"{0,1000000}", 1, "too large"},
      {"{0:D1000000}", 1, "too large"},
      {"{0:Q}", 1, "unknown numeric format \"Q\""},
      {"{0:C}", 1.0, "unknown numeric format \"C\""},
      {"{0:D}", 1.5, "whole numbers only"},
      {"{0:X2}", 1.5, "whole numbers only"},
      {"{0:R}", 1, "floating-point numbers only"},
  };
  for (const Case& c : cases) {
    try {
      FormatWith(c.format, c.arg);
      // Reached only when Format returned normally, which for these rows is itself the failure.
      ADD_FAILURE() << c.format << ": no error";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // The message must carry the whole format text between double quotes, so that whoever reads
      // the error can find the text that caused it.
      EXPECT_NE(what.find(std::string("\"") + c.format + "\""), std::string::npos) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << c.format << ": " << what;
    }
  }
}

}  // namespace
}  // namespace hotlaunch::launcher
