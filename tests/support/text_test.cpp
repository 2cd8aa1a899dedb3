/*
 * Checks the text helpers on UTF-8 spelled out as byte escapes. Truncation counts characters, not
 * bytes, and trimming follows Unicode white space. Lossy decoding replaces invalid bytes, while
 * control replacement leaves them as they are.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace zun::text;

TEST(Truncate, CountsScalarValuesAndAppendsSuffixOnlyWhenCut) {
  struct Case {
    std::string input;
    // Limits the text kept, not the result: the suffix is added on top, so "abcd" with limit 3
    // gives "abc" plus the suffix. With limit 0 the suffix stands alone, but empty input stays
    // empty because nothing was cut.
    std::size_t limit;
    std::string expected;
  };
  const std::string suffix(kTruncationSuffix);
  const Case cases[] = {
      {"", 5, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + suffix},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9" + suffix},            // two-byte character kept whole
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80" + suffix},
      {"\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"abc", 0, suffix},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.input, c.limit), c.expected) << c.input;
}

TEST(Truncate, ExactLimitIsUnchanged) {
  const std::string text(12000, 'x');
  EXPECT_EQ(truncate(text, 12000), text);
  EXPECT_EQ(truncate(text + "y", 12000), text + std::string(kTruncationSuffix));
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t\nabc \r\n"), "abc");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, line separator
  // The literal is split because a hex escape takes in every hex digit that follows, so an unsplit
  // "a" would become part of the escape.
  EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");     // zero-width space is not white space
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_end("  a b  "), "  a b");
}

TEST(Utf8, ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(from_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(from_utf8_lossy("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");  // cut sequence -> one replacement
  EXPECT_EQ(from_utf8_lossy("ok"), "ok");
}

TEST(WithoutControls, ReplacesC0ControlsButTabLineFeedAndCarriageReturn) {
  using namespace std::string_literals;
  // U+FFFD in UTF-8. Inputs holding a NUL use the s suffix, which keeps the full length; converted
  // from a plain literal, "a\0b" would end after "a". An escape sequence loses only its ESC byte,
  // so "[0m" remains as text.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\0b"s, "a" + fffd + "b"},
      {"\0"s, fffd},
      {"tab\tline\ncr\r\n", "tab\tline\ncr\r\n"},
      {"\x01\x07\x08\x0b\x0c\x1b[0m\x1f", fffd + fffd + fffd + fffd + fffd + fffd + "[0m" + fffd},
      {"del \x7f and C1 \xC2\x85 stay", "del \x7f and C1 \xC2\x85 stay"},
      {"h\xC3\xA9\0llo \xF0\x9F\x98\x80"s, "h\xC3\xA9" + fffd + "llo \xF0\x9F\x98\x80"},
      {"invalid \xFF byte", "invalid \xFF byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_controls(c.input), c.expected) << c.input;
}
