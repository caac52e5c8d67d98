// tests/format/namesTest.cpp - the name encoder and decoder: exact bytes, the decoder's fixed
// behaviour on malformed input, four-byte forms, and truncation at the buffer's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/names.h"
#include "support/testSupport.h"

namespace {

std::string encode(const std::u16string& units) {
  std::vector<char> out(units.size() * 3 + 1, 'x');
  size_t length = 99;
  EXPECT_TRUE(fmt::encodeName(units.c_str(), out.data(), out.size(), length));
  EXPECT_EQ(out[length], 0);
  return std::string(out.data(), length);
}

std::u16string decode(const std::string& bytes) {
  std::vector<char16_t> out(bytes.size() + 1, u'x');
  size_t length = 99;
  EXPECT_TRUE(fmt::decodeName(bytes.c_str(), out.data(), out.size(), length));
  EXPECT_EQ(out[length], 0);
  return std::u16string(out.data(), length);
}

std::string hex(const std::u16string& s) {
  std::string r;
  char buf[8];
  for (char16_t u : s) {
    std::snprintf(buf, sizeof buf, "%04X ", unsigned(u));
    r += buf;
  }
  return r;
}

TEST(NameEncoder, WritesEachUnitOnItsOwn) {
  struct Case {
    std::u16string units;
    std::string bytes;
  };
  const Case cases[] = {
      {u"abc", "abc"},
      {u"", ""},
      {u"\u007F", "\x7F"},
      {u"\u0080", "\xC2\x80"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u07FF", "\xDF\xBF"},
      {u"\u0800", "\xE0\xA0\x80"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\uFFFF", "\xEF\xBF\xBF"},
      // A supplementary character stays two unpaired three-byte forms.
      {std::u16string{char16_t(0xD83D), char16_t(0xDE00)}, "\xED\xA0\xBD\xED\xB8\x80"},
      // Lone surrogates too.
      {std::u16string{char16_t(0xDC80), u'a'}, "\xED\xB2\x80" "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.units), c.bytes) << hex(c.units);
}

TEST(NameEncoder, StopsAtFirstZeroUnit) {
  const char16_t in[] = {u'a', u'b', 0, u'c', 0};
  char out[16];
  size_t length = 0;
  EXPECT_TRUE(fmt::encodeName(in, out, sizeof out, length));
  EXPECT_EQ(std::string(out), "ab");
  EXPECT_EQ(length, 2u);
}

TEST(NameEncoder, TruncatesAtUnitBoundaryWhenRoomIsShort) {
  const std::u16string in = u"a\u20ACb";  // 1 + 3 + 1 bytes
  char out[8];
  size_t length = 0;
  EXPECT_TRUE(fmt::encodeName(in.c_str(), out, 6, length));  // exactly enough with the zero
  EXPECT_EQ(length, 5u);
  for (size_t capacity : {size_t(5), size_t(4), size_t(3), size_t(2)}) {
    std::fill(out, out + sizeof out, 'x');
    EXPECT_FALSE(fmt::encodeName(in.c_str(), out, capacity, length)) << capacity;
    EXPECT_EQ(length, capacity >= 5 ? 4u : 1u) << capacity;
    EXPECT_EQ(out[length], 0);
  }
  EXPECT_FALSE(fmt::encodeName(in.c_str(), out, 1, length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(out[0], 0);
}

TEST(NameDecoder, FixedBehaviourOnEveryKindOfInput) {
  struct Case {
    std::string bytes;
    std::u16string units;
  };
  const Case cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xED\xA0\xBD\xED\xB8\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
      // A stray continuation byte repeats the unit emitted last.
      {"\x41\x80", u"AA"},
      {"\xC3\xA9\x80\xBF", u"\u00E9\u00E9\u00E9"},
      // ... and at the very start it is a zero unit, which ends the text.
      {"\x80\x41\x42", u""},
      // An unfinished unit is dropped by a byte below 0x80, a lead byte, or the end.
      {"\xC3\x41", u"A"},
      {"\xE2\x82\x41", u"A"},
      {"\xE2\xC3\xA9", u"\u00E9"},
      {"a\xE2\x82", u"a"},
      // The byte that dropped an unfinished unit is the one a stray byte then repeats.
      {"\xC3\x41\x80", u"AA"},
      // Overlong forms are taken as they come; an overlong zero ends the text.
      {"\xC1\x81", u"A"},
      {"x\xC0\x80y", u"x"},
      // Four-byte forms become a surrogate pair.
      {"\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
      {"a\xF0\x90\x80\x80z", std::u16string{u'a', char16_t(0xD800), char16_t(0xDC00), u'z'}},
      {"\xF4\x8F\xBF\xBF", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},
      // After a pair, a stray continuation byte repeats the low surrogate.
      {"\xF0\x9F\x98\x80\x80",
       std::u16string{char16_t(0xD83D), char16_t(0xDE00), char16_t(0xDE00)}},
      // An unfinished four-byte form is dropped like any unfinished unit, and drops one.
      {"\xF0\x9F\x98" "a", u"a"},
      {"\xC3\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
      // Four-byte forms that name no supplementary character are dropped.
      {"\xF0\x80\x81\x81" "b", u"b"},
      {"\xF4\x90\x80\x80" "b", u"b"},
      // 0xF5..0xFF start a unit that is never finished: it and its continuation bytes go.
      {"a\xF5\x80\x80\x80" "b", u"ab"},
      {"a\xF8\x88\x80\x80\x80" "b", u"ab"},
      {"a\xFF\xFE" "b", u"ab"},
      {"\xC3\xFF\xA9", u""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (unsigned char b : c.bytes) shown += std::to_string(b) + " ";
    EXPECT_EQ(hex(decode(c.bytes)), hex(c.units)) << shown;
  }
}

TEST(NameDecoder, InvertsEncoderForEveryUnitAndRandomTexts) {
  for (uint32_t u = 1; u <= 0xFFFF; ++u) {
    const std::u16string s{char16_t(u), u'.'};
    ASSERT_EQ(decode(encode(s)), s) << u;
  }
  const std::string noise = testing_support::randomBytes(2 * 4000, 77);
  std::u16string text;
  for (size_t i = 0; i + 1 < noise.size(); i += 2) {
    const char16_t u = char16_t(uint8_t(noise[i]) | (uint8_t(noise[i + 1]) << 8));
    if (u != 0) text += u;
  }
  EXPECT_EQ(decode(encode(text)), text);
}

TEST(NameDecoder, AnyBytesFitInOneUnitPerByte) {
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    std::string bytes = testing_support::randomBytes(seed % 40 + 1, seed);
    for (char& c : bytes)
      if (c == 0) c = char(0xF0);  // lead bytes of every kind are the interesting ones
    std::vector<char16_t> out(bytes.size() + 1, u'x');
    size_t length = 0;
    ASSERT_TRUE(fmt::decodeName(bytes.c_str(), out.data(), out.size(), length)) << seed;
    ASSERT_LE(length, bytes.size());
    ASSERT_EQ(out[length], 0);
  }
}

TEST(NameDecoder, TruncatesWithoutSplittingAPair) {
  const std::string in = "a\xF0\x9F\x98\x80z";  // units: a, high, low, z
  char16_t out[8];
  size_t length = 0;
  EXPECT_TRUE(fmt::decodeName(in.c_str(), out, 5, length));
  EXPECT_EQ(length, 4u);
  EXPECT_FALSE(fmt::decodeName(in.c_str(), out, 4, length));
  EXPECT_EQ(length, 3u);
  EXPECT_FALSE(fmt::decodeName(in.c_str(), out, 3, length));
  EXPECT_EQ(length, 1u);  // no lone high surrogate at the end
  EXPECT_EQ(out[1], 0);
  EXPECT_FALSE(fmt::decodeName(in.c_str(), out, 1, length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(out[0], 0);
}

}  // namespace
