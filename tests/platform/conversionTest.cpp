// tests/platform/conversionTest.cpp - the code-page conversions: argument bytes to UTF-16,
// UTF-16 to UTF-8 and to native names, and the exact round trip of every byte string.
#include <gtest/gtest.h>

#include <string>

#include "platform/os.h"
#include "platformTestSupport.h"
#include "support/testSupport.h"

namespace {

// Checks the conversions between byte strings and UTF-16 with two tables, tests of tight buffers
// and a pseudo-random round trip. Valid UTF-8 decodes normally, while a byte that cannot be
// decoded becomes the lone surrogate 0xDC00 plus its value, and wideToUtf8 turns that back into
// the byte. wideToNative also maps some private-use characters to single bytes, so argToWide keeps
// the encoded forms of those characters as raw bytes. The returned count is the units or bytes
// written, and 0 means failure or empty input.
struct ArgCase {
  const char* what;
  std::string bytes;   // converted with the terminator counted
  std::u16string units;  // expected, terminator excluded
};

class ArgToWide : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgToWide, ConvertsAsUtf8WithLoneSurrogatesForInvalidBytes) {
  const ArgCase& c = GetParam();
  char16_t out[64];
  // The size includes the terminator, so the terminator is converted too and counted in n.
  uint32_t n = os::argToWide(c.bytes.c_str(), uint32_t(c.bytes.size() + 1), out, 64);
  // Has to stop the test on a mismatch, because a result of 0 would make n - 1 wrap around below.
  ASSERT_EQ(n, c.units.size() + 1) << c.what;
  EXPECT_EQ(std::u16string(out, n - 1), c.units) << c.what;
  EXPECT_EQ(out[n - 1], 0) << c.what;

  // And back: every byte string comes back unchanged.
  char back[256];
  uint32_t m = os::wideToUtf8(out, n, back, sizeof back);
  ASSERT_EQ(m, c.bytes.size() + 1) << c.what;
  EXPECT_EQ(std::string(back, m - 1), c.bytes) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgToWide,
    ::testing::Values(
        ArgCase{"ascii", "abc", u"abc"},
        ArgCase{"backslash and control bytes stay (no name mapping)", "a\\b\n\r\x01",
                u"a\\b\n\r\x01"},
        ArgCase{"two-byte form", "\xC3\xA9", u"\u00E9"},
        ArgCase{"three-byte form", "\xE2\x82\xAC", u"\u20AC"},
        ArgCase{"mapped private use kept as bytes", "\xEF\x81\x9Cx\xEF\x80\x81",
                u"\xDCEF\xDC81\xDC9Cx\xDCEF\xDC80\xDC81"},
        ArgCase{"private use outside the mapped range stays", "\xEF\x80\x80\xEF\x80\xA0",
                u"\uF000\uF020"},
        ArgCase{"four-byte form becomes a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        ArgCase{"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        ArgCase{"lone 0xFF", "a\xFFz", u"a\xDCFFz"},
        ArgCase{"stray continuation", "\x80", u"\xDC80"},
        ArgCase{"overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
        ArgCase{"overlong three-byte", "\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},
        ArgCase{"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
        ArgCase{"above U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
        ArgCase{"truncated sequence then ASCII", "\xE2\x82x", u"\xDCE2\xDC82x"},
        ArgCase{"truncated at the end", "ok\xF0\x9F\x98", u"ok\xDCF0\xDC9F\xDC98"},
        ArgCase{"lead byte followed by a valid form", "\xC3\xC3\xA9", u"\xDCC3\u00E9"},
        ArgCase{"F5 never valid", "\xF5\x80\x80\x80", u"\xDCF5\xDC80\xDC80\xDC80"}),
    [](const ::testing::TestParamInfo<ArgCase>& info) {
      // Test names may not hold spaces or punctuation, so the index is used and the description
      // appears in failure messages instead.
      return "case" + std::to_string(info.index);
    });

// A result that does not fit is reported as 0 rather than cut short. The second argument counts
// bytes, the fourth counts UTF-16 units.
TEST(ArgToWideLimits, FailsWhenTheOutputIsTooSmallOrNothingIsGiven) {
  char16_t out[4];
  EXPECT_EQ(os::argToWide("abc", 4, out, 4), 4u);  // exact fit, terminator included
  EXPECT_EQ(os::argToWide("abcd", 5, out, 4), 0u);
  EXPECT_EQ(os::argToWide("\xF0\x9F\x98\x80", 5, out, 2), 0u);  // pair plus terminator: 3 units
  EXPECT_EQ(os::argToWide("abc", 0, out, 4), 0u);
  EXPECT_EQ(os::argToWide("abc", 3, out, 4), 3u);  // terminator not counted, not written
}

struct WideCase {
  const char* what;
  std::u16string units;
  std::string utf8;    // wideToUtf8
  std::string native;  // wideToNative
};

class WideToBytes : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideToBytes, EncodesStandardUtf8AndNativeNames) {
  const WideCase& c = GetParam();
  char out[64];
  // The size leaves out the terminator, so the output has none and its length must come from n.
  uint32_t n = os::wideToUtf8(c.units.c_str(), uint32_t(c.units.size()), out, sizeof out);
  EXPECT_EQ(std::string(out, n), c.utf8) << c.what;
  n = os::wideToNative(c.units.c_str(), uint32_t(c.units.size()), out, sizeof out);
  EXPECT_EQ(std::string(out, n), c.native) << c.what;
}

// The native mapping covers U+F001 to U+F01F and U+F05C, each giving its low byte. A surrogate
// from DC80 to DCFF stands for a raw byte unless a high surrogate precedes it: D83D DC80 is the
// pair for U+1F480 and encodes as F0 9F 92 80. Other lone surrogates take the three-byte form.
INSTANTIATE_TEST_SUITE_P(
    Table, WideToBytes,
    ::testing::Values(
        WideCase{"ascii", u"a/b", "a/b", "a/b"},
        WideCase{"mapped backslash", u"\uF05C", "\xEF\x81\x9C", "\\"},
        WideCase{"mapped control bytes", u"\uF001\uF00A\uF01F", "\xEF\x80\x81\xEF\x80\x8A\xEF\x80\x9F",
                 "\x01\n\x1F"},
        WideCase{"neighbours of the mapped range stay", u"\uF000\uF020\uF05B",
                 "\xEF\x80\x80\xEF\x80\xA0\xEF\x81\x9B", "\xEF\x80\x80\xEF\x80\xA0\xEF\x81\x9B"},
        WideCase{"plain backslash stays", u"\\", "\\", "\\"},
        WideCase{"pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        WideCase{"raw bytes", u"\xDC80\xDCFF", "\x80\xFF", "\x80\xFF"},
        WideCase{"lone high surrogate", u"\xD800x", "\xED\xA0\x80x", "\xED\xA0\x80x"},
        WideCase{"lone low surrogate below the byte range", u"\xDC7F", "\xED\xB1\xBF",
                 "\xED\xB1\xBF"},
        WideCase{"high surrogate before a raw byte", u"\xD83D\xDC80",
                 "\xF0\x9F\x92\x80", "\xF0\x9F\x92\x80"},
        WideCase{"two-byte and three-byte", u"\u00E9\uFFFF", "\xC3\xA9\xEF\xBF\xBF",
                 "\xC3\xA9\xEF\xBF\xBF"}),
    [](const ::testing::TestParamInfo<WideCase>& info) {
      return "case" + std::to_string(info.index);
    });

// The euro sign takes three bytes, so two fit exactly in 6 and fail in 5, with no partial output
// counted.
TEST(WideToBytesLimits, FailsWhenTheOutputIsTooSmall) {
  char out[8];
  EXPECT_EQ(os::wideToUtf8(u"\u20AC\u20AC", 2, out, 6), 6u);
  EXPECT_EQ(os::wideToUtf8(u"\u20AC\u20AC", 2, out, 5), 0u);
  EXPECT_EQ(os::wideToNative(u"\U0001F600", 2, out, 3), 0u);
  EXPECT_EQ(os::wideToUtf8(u"x", 0, out, 8), 0u);
}

// Every byte string survives bytes -> UTF-16 -> bytes, whatever mix of valid and invalid UTF-8
// it holds. The generator favours the bytes that start and continue multi-byte forms.
TEST(RoundTrip, EveryByteStringComesBackUnchanged) {
  // Each round uses at most 1 + 24 bytes, so 5000 rounds need at most 125000 of the 200000. The
  // fixed seed makes a failing round repeatable.
  const std::string pool = testing_support::randomBytes(200000, 77);
  static const unsigned char interesting[] = {0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                              0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x81, 0x9C};
  size_t at = 0;
  for (int round = 0; round < 5000; ++round) {
    // The cast keeps a negative char from becoming a huge size_t; the length ranges from 1 to 24.
    size_t length = 1 + size_t((unsigned char)pool[at++]) % 24;
    std::string bytes;
    for (size_t i = 0; i < length; ++i) {
      unsigned char r = (unsigned char)pool[at++];
      // Of the 256 values, 96 pick from the table, 64 cover each continuation byte 80 to BF once,
      // and the other 96 give single-byte characters.
      if (r < 0x60) bytes.push_back(char(interesting[r % 16]));
      else if (r < 0xA0) bytes.push_back(char(0x80 | (r & 0x3F)));
      else bytes.push_back(char(r & 0x7F ? r & 0x7F : 'x'));  // no NUL inside
    }
    std::u16string wide = platform_test::fromArg(bytes);
    char back[128];
    uint32_t n = os::wideToUtf8(wide.c_str(), uint32_t(wide.size()), back, sizeof back);
    ASSERT_EQ(std::string(back, n), bytes) << "round " << round;
    // The native form is the same bytes too: a mapped private-use character spelt out in the
    // bytes is kept as bytes, never turned into the byte it stands for.
    n = os::wideToNative(wide.c_str(), uint32_t(wide.size()), back, sizeof back);
    ASSERT_EQ(std::string(back, n), bytes) << "round " << round;
  }
}

}  // namespace
