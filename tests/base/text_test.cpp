/*
 * Checks the text helpers with tables of inputs and exact outputs: quoting, escaping of control
 * characters, number formatting and parsing, and small string tests.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sw {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"línea\n\ttab", "\"línea\\n\\ttab\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"…●—", "\"…●—\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// Terminal output: control sequences from outside (a clear screen, a forged line, a title with
// BEL, C1 controls) are shown escaped; quotes, backslashes and UTF-8 stay as they are.
TEST(EscapeControl, NeutralisesTerminalSequences) {
  // The literal for U+009B is split before "31m" because a C++ hex escape takes in all the hex
  // digits that follow it, and would otherwise swallow the 3 and the 1.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"udp://:5000", "udp://:5000"},
      {"\x1b[2Jx", "\\x1b[2Jx"},
      {"a\r\nRECEIVING", "a\\r\\nRECEIVING"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\a"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"\xff", "\\xff"},
      {"say \"hi\" \\ …", "say \"hi\" \\ …"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << Quote(c.in);
}

TEST(FormatFloat, ShortestAndGeneral) {
  // The general form changes to an exponent at 1e6 and at 1e-5, while 123456 and 0.0001 stay
  // plain; the shortest form has no exponent in any row.
  struct Case {
    double v;
    const char* shortest;
    const char* general;
  } cases[] = {
      {0, "0", "0"},
      {0.5, "0.5", "0.5"},
      {1e6, "1000000", "1e+06"},
      {1234567, "1234567", "1.234567e+06"},
      {123456, "123456", "123456"},
      {1e-5, "0.00001", "1e-05"},
      {0.0001, "0.0001", "0.0001"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.5, "-2.5", "-2.5"},
      {1e21, "1000000000000000000000", "1e+21"},
      {1.5e-300, nullptr, "1.5e-300"},
  };
  for (const auto& c : cases) {
    // A null pointer skips the plain form, which would need about 300 zeros for 1.5e-300.
    if (c.shortest) {
      EXPECT_EQ(FormatFloat(c.v), c.shortest) << c.v;
    }
    EXPECT_EQ(FormatFloatG(c.v), c.general) << c.v;
  }
  EXPECT_EQ(FormatFloatG(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
  // 2.25 is exact in binary, so this is a true tie, and it goes to the even digit.
  EXPECT_EQ(FormatFixed(2.25, 1), "2.2");
  EXPECT_EQ(FormatFixed(99.95, 2), "99.95");
}

TEST(Text, Helpers) {
  EXPECT_TRUE(EqualFold("Passphrase", "PASSPHRASE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_EQ(ToLower("SW_Hdr_X"), "sw_hdr_x");
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_TRUE(HasPrefix("srt://x", "srt://"));
  EXPECT_TRUE(HasSuffix("a.m3u8", ".m3u8"));
}

}  // namespace
}  // namespace sw

namespace sw {
namespace {

TEST(Text, ParseInt) {
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("+7"), 7);
  EXPECT_EQ(ParseInt("-3"), -3);
  // The last input has 20 digits and is beyond the range of 64 bits; it must give no value rather
  // than a wrapped or clamped one.
  for (const char* bad : {"", "+", "+-1", "1x", " 1", "99999999999999999999"}) {
    EXPECT_EQ(ParseInt(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace sw
