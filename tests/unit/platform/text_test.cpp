/*
 * Tests the text helpers directly against literal expectations: UTF-8/UTF-16 conversion in both
 * directions, bounded copies, number parsing, ASCII case-insensitive comparison, and printf-style
 * formatting into narrow and wide strings. The bounded tests fill their buffers with a sentinel
 * first, so a write past the stated size shows up as a changed sentinel.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace platform {
namespace {

TEST(TextConversion, RoundTripsAcrossPlanes) {
  const std::string utf8 = "plain \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  std::u16string wide = Utf8ToUtf16(utf8);
  EXPECT_EQ(wide, u"plain \u00E9t\u00E9 \u20AC \U0001F600");
  EXPECT_EQ(Utf16ToUtf8(wide), utf8);
}

// Each malformed piece becomes one U+FFFD, and conversion then carries on with the next unit. A
// malformed piece is a bad lead byte, a sequence cut short at the end of the input, or an unpaired
// surrogate on the UTF-16 side.
TEST(TextConversion, MalformedInputBecomesReplacementCharacters) {
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b\xE2\x82"), u"a\uFFFDb\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // over-long lead, stray continuation
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(CopyBounded, CutsToSizeMinusOneAndTerminates) {
  struct Case { size_t size; std::u16string expected; size_t copied; };
  // Each case gives the buffer size, the expected text and the expected return. Size 1 leaves room
  // only for the terminator, so 0 units are copied, and any size above 4 copies all of "abcd".
  const Case cases[] = {{1, u"", 0}, {2, u"a", 1}, {4, u"abc", 3}, {5, u"abcd", 4}, {10, u"abcd", 4}};
  for (const Case& c : cases) {
    char16_t buffer[12];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(CopyBounded(buffer, c.size, u"abcd"), c.copied) << c.size;
    EXPECT_EQ(std::u16string(buffer), c.expected) << c.size;
    // The buffer holds 12 units and the largest size is 10, so index c.size is always inside it
    // and must still hold the sentinel.
    EXPECT_EQ(buffer[c.size], u'#') << "wrote past the buffer at size " << c.size;
  }
  char narrow[3] = {'x', 'x', 'x'};
  // A size of 0 writes nothing at all, not even a terminator.
  EXPECT_EQ(CopyBounded(narrow, 0, "abc"), 0u);
  EXPECT_EQ(narrow[0], 'x');
  // Three bytes hold two characters plus the terminator, so "abc" is cut to "ab" and 2 is
  // returned.
  EXPECT_EQ(CopyBounded(narrow, 3, "abc"), 2u);
  EXPECT_STREQ(narrow, "ab");
}

TEST(TextNumbers, FollowTheRuntimeConversions) {
  struct Case { std::u16string text; int32_t asInt; uint32_t asULong; };
  // "4294967291" is above INT32_MAX, so WideToInt clamps it while WideToULong keeps it. For "-5",
  // WideToULong wraps to 4294967296 - 5 = 4294967291. Leading spaces are skipped, parsing stops at
  // the first non-digit, and empty or non-numeric text gives 0.
  const Case cases[] = {
      {u"0", 0, 0},
      {u"-5", -5, 4294967291u},
      {u"-1", -1, 4294967295u},
      {u"4294967291", INT32_MAX, 4294967291u},
      {u"  42abc", 42, 42},
      {u"", 0, 0},
      {u"abc", 0, 0},
      {u"-2147483648", INT32_MIN, 2147483648u},
      {u"99999999999999999999", INT32_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideToInt(c.text), c.asInt) << Utf16ToUtf8(c.text);
    EXPECT_EQ(WideToULong(c.text), c.asULong) << Utf16ToUtf8(c.text);
  }
  EXPECT_EQ(TextToInt(" -17x"), -17);
}

TEST(TextCompare, IgnoresAsciiCase) {
  EXPECT_TRUE(EqualsNoCase(u"Config.INI", u"config.ini"));
  // A prefix is not equal: differing lengths compare unequal.
  EXPECT_FALSE(EqualsNoCase(u"Config", u"Config2"));
  EXPECT_LT(CompareNoCase("abc", "ABD"), 0);
  EXPECT_TRUE(EqualsNoCase("SETTING_GET", "setting_get"));
}

// In the wide formatter %s takes a wide string, %S and %hs take narrow ones, %ls is always wide,
// %C takes a narrow char and %I64d takes a 64-bit integer.
TEST(FormatW, WindowsConversions) {
  EXPECT_EQ(StringFormatW(u"[%s] err = %d", u"CRegData", -5), u"[CRegData] err = -5");
  EXPECT_EQ(StringFormatW(u"%S|%hs|%ls", "narrow", "also", u"wide"), u"narrow|also|wide");
  EXPECT_EQ(StringFormatW(u"%u %x %X %08lx %I64d", 4294967295u, 255u, 255u, 0x1aUL, -9000000000LL),
            u"4294967295 ff FF 0000001a -9000000000");
  EXPECT_EQ(StringFormatW(u"%5s|%-5s|%.2s", u"ab", u"ab", u"abcdef"), u"   ab|ab   |ab");
  EXPECT_EQ(StringFormatW(u"%c%C%%", u'\u20AC', 'x'), u"\u20ACx%");
  // A null string argument prints as "(null)".
  EXPECT_EQ(StringFormatW(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  EXPECT_EQ(StringFormatW(u"%*d|%.3f", 4, 7, 1.5), u"   7|1.500");
}

TEST(FormatA, NarrowConversionsAndWideArguments) {
  EXPECT_EQ(StringFormatA("%s=%d", "debuglevel", 8), "debuglevel=8");
  // In the narrow formatter %S and %ls take UTF-16 arguments and emit them as UTF-8.
  EXPECT_EQ(StringFormatA("%S %ls", u"\u00E9", u"x"), "\xC3\xA9 x");
}

// Text named by "%.*s" may have no terminator: nothing past the precision is read (the sanitizer
// reports a read past these heap buffers).
TEST(FormatA, PrecisionBoundsUnterminatedText) {
  std::unique_ptr<char[]> narrow(new char[4]{'N', 'I', 'C', 'K'});
  EXPECT_EQ(StringFormatA("[%.*s]", 4, narrow.get()), "[NICK]");
  std::unique_ptr<char16_t[]> wide(new char16_t[2]{u'o', u'k'});
  EXPECT_EQ(StringFormatW(u"[%.*s|%.1S]", 2, wide.get(), narrow.get()), u"[ok|N]");
}

TEST(FormatW, BoundedOutputIsCutAndTerminated) {
  char16_t buffer[8];
  buffer[7] = u'#';
  // Size 7 leaves room for 6 units plus the terminator. So "abcdef-12345" is cut right after
  // "abcdef", 6 is returned and buffer[7] keeps its sentinel.
  EXPECT_EQ(FormatW(buffer, 7, u"%s-%d", u"abcdef", 12345), 6u);
  EXPECT_EQ(std::u16string(buffer), u"abcdef");
  EXPECT_EQ(buffer[7], u'#');
  char narrow[4];
  // sizeof narrow is 4, so "123456" keeps three digits plus the terminator and the call returns 3.
  EXPECT_EQ(FormatA(narrow, sizeof(narrow), "%d", 123456), 3u);
  EXPECT_STREQ(narrow, "123");
}

}  // namespace
}  // namespace platform
