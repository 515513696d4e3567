/*
 * Checks that cutting text to a byte limit and cleaning it of malformed UTF-8 both return a prefix
 * that ends on a code point boundary. The first test moves the limit through multi-byte
 * characters; the second pairs byte sequences at the edges of the encoding with the prefix to be
 * kept.
 */
#include "legacy/model/base/Utf8Text.h"

#include <gtest/gtest.h>

namespace {

using Vellum::sanitizeUtf8;
using Vellum::truncateUtf8;

TEST(Utf8TextTest, TruncateNeverEndsInsideACodePoint) {
    // Bytes 10 and 11 form the two-byte "é".
    const std::string text = "123456789\xC3\xA9xyz";
    struct {
        // Counts bytes, not characters: 10 would split the "é" and gives nine bytes, while 100
        // exceeds the 14 bytes of the text and changes nothing.
        size_t max;
        std::string expected;
    } cases[] = {
        {10, "123456789"}, {11, "123456789\xC3\xA9"}, {9, "123456789"}, {100, text}, {0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, truncateUtf8(text, c.max)) << c.max;
    // A four-byte character cut after one, two and three of its bytes.
    const std::string emoji = "a\xF0\x9F\x98\x80";
    for (size_t max = 1; max < 5; ++max) EXPECT_EQ("a", truncateUtf8(emoji, max)) << max;
    EXPECT_EQ(emoji, truncateUtf8(emoji, 5));
}

TEST(Utf8TextTest, SanitizeKeepsTheLongestWellFormedPrefix) {
    // Everything from the first bad sequence on is dropped, even good text behind it. Literals are
    // split after some escapes because a hex escape would swallow following letters such as "def"
    // as digits.
    struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"ASCII", "abc def", "abc def"},
        {"all lengths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        {"lead 0xC0",
         "abc\xC0"
         "def",
         "abc"},
        {"lead 0xC1", "ab\xC1\xBF", "ab"},
        {"overlong three bytes", "ab\xE0\x80\xAF", "ab"},
        {"overlong four bytes", "ab\xF0\x8F\xBF\xBF", "ab"},
        {"surrogate",
         "ab\xED\xA0\x80"
         "cd",
         "ab"},
        {"last below the surrogates", "ab\xED\x9F\xBF", "ab\xED\x9F\xBF"},
        {"above U+10FFFF", "ab\xF4\x90\x80\x80", "ab"},
        {"U+10FFFF", "ab\xF4\x8F\xBF\xBF", "ab\xF4\x8F\xBF\xBF"},
        {"lead 0xF5", "ab\xF5\x80\x80\x80", "ab"},
        {"lone continuation",
         "ab\x80"
         "cd",
         "ab"},
        {"cut at the end", "abc\xE2\x82", "abc"},
        {"missing continuation", "abc\xE2\x82z", "abc"},
        {"NUL is a code point", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, sanitizeUtf8(c.text)) << c.what;
}

}  // namespace
