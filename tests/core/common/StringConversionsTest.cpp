/*
 * Pins the text conversions in Util: JSON to and from property trees, hexadecimal text to and from
 * numbers and buffers, and character work on escapes, UTF-8 and ISO 8859. Most tests run a table
 * of inputs and exact results, with many rows at the edges: empty text, odd lengths, full buffers
 * and malformed input. Buffer tests prefill the target with a marker, so that a byte written too
 * far shows up. The functions are independent of each other, except where a test sends a result
 * back through the opposite conversion.
 */
#include "core/common/StringConversions.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using boost::property_tree::ptree;

namespace {

// Built from numbers so that byte 0 becomes a character instead of ending the text.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string text;
    for (unsigned v : values) {
        text += static_cast<char>(v);
    }
    return text;
}

}  // namespace

// ---- JSON and property trees

TEST(JsonTree, EmptyTreeIsEmptyObjectWithoutNewline) {
    EXPECT_EQ("{}", Util::toJsonString(ptree()));
}

TEST(JsonTree, ReadThenWriteGivesCompactTextWithStringLeaves) {
    // A property tree keeps each value as text. Numbers, true and null therefore come back as
    // quoted strings, while objects and arrays keep their shape.
    const ptree tree = Util::jsonStringToTree(
        "{ \"name\": \"Ann \\\"A\\\"\", \"n\": 12, \"ok\": true,\n"
        "  \"list\": [1, \"two\", {\"x\": null}], \"inner\": {\"deep\": {\"v\": 2.5}} }");
    EXPECT_EQ("Ann \"A\"", tree.get<std::string>("name"));
    EXPECT_EQ("12", tree.get<std::string>("n"));
    EXPECT_EQ("2.5", tree.get<std::string>("inner.deep.v"));
    EXPECT_EQ(
        "{\"name\":\"Ann \\\"A\\\"\",\"n\":\"12\",\"ok\":\"true\","
        "\"list\":[\"1\",\"two\",{\"x\":\"null\"}],\"inner\":{\"deep\":{\"v\":\"2.5\"}}}",
        Util::toJsonString(tree));
}

TEST(JsonTree, TreeThatJsonCannotHoldThrowsRuntimeError) {
    // The root holds a value of its own, for which a JSON object has no place.
    ptree rootWithData("value");
    EXPECT_THROW(Util::toJsonString(rootWithData), std::runtime_error);

    ptree dataAndChildren;
    dataAndChildren.put("a", "text");
    // Node a now has both text and a child, whereas a JSON value is either a string or an object.
    dataAndChildren.put("a.b", "child");
    EXPECT_THROW(Util::toJsonString(dataAndChildren), std::runtime_error);
}

TEST(JsonTree, EmptyTextGivesEmptyTreeAndMalformedTextThrows) {
    EXPECT_TRUE(Util::jsonStringToTree("").empty());
    // Empty text is accepted above, but a single blank already counts as malformed.
    for (const char* bad : {"{", "{\"a\":}", "[1,]", "{} x", "nul", " "}) {
        EXPECT_THROW(Util::jsonStringToTree(bad), std::runtime_error) << bad;
    }
}

TEST(JsonTree, DeepNestingIsRefusedNotOverflowingTheStack) {
    // The surrounding object counts as one level, so 199 brackets make the 200 that are still
    // accepted, and 200 brackets make one too many. The million brackets have to end in an
    // exception too, not in a crash. In the last case an escaped quote must not be taken for the
    // end of the string.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + "1" + std::string(depth, ']');
    };
    EXPECT_NO_THROW(Util::jsonStringToTree("{\"a\":" + nested(199) + "}"));
    EXPECT_THROW(Util::jsonStringToTree("{\"a\":" + nested(200) + "}"), std::runtime_error);
    EXPECT_THROW(Util::jsonStringToTree(std::string(1000000, '[')), std::runtime_error);
    // Brackets inside strings are text, not nesting.
    EXPECT_NO_THROW(Util::jsonStringToTree("{\"a\":\"" + std::string(1000, '[') + "\\\"\"}"));
}

TEST(JsonTree, ReadsFromTheStreamIntoTheTarget) {
    std::stringstream source("{\"a\":{\"b\":\"c\"}}");
    ptree target;
    Util::read_json_thread_safe(source, target);
    EXPECT_EQ("c", target.get<std::string>("a.b"));

    std::stringstream broken("{\"a\":");
    EXPECT_THROW(Util::read_json_thread_safe(broken, target), std::runtime_error);
}

// ---- Hexadecimal

TEST(Hex, HexToStringPadsToFourLowerCaseDigits) {
    // Four is the least number of digits, not a limit: 0x12345 keeps its five.
    EXPECT_EQ("0x0000", Util::HexToString(0));
    EXPECT_EQ("0x00ab", Util::HexToString(0xab));
    EXPECT_EQ("0x12345", Util::HexToString(0x12345));
    EXPECT_EQ("0xffffffff", Util::HexToString(0xffffffffu));
}

TEST(Hex, StringToHexReadsOneWholeNumber) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    // The 0x prefix is optional and either case will do.
    for (const Case& c : {Case{"1a", 26}, Case{"1A", 26}, Case{"0x1a", 26}, Case{"0", 0},
                          Case{"ffffffff", 0xffffffffu}, Case{"000000ff", 255}}) {
        EXPECT_EQ(c.value, Util::StringToHex(c.text)) << c.text;
    }
    // The whole text has to be one number: blanks on either side are refused, and so is a prefix
    // without digits. 100000000 needs 33 bits and does not fit.
    for (const char* bad : {"", " 1a", "1a ", "1g", "g", "100000000", "0x", "1,2"}) {
        EXPECT_THROW(Util::StringToHex(bad), boost::bad_lexical_cast) << '"' << bad << '"';
    }
}

TEST(Hex, StringToHexBufferSplitsAtSeparators) {
    std::uint8_t buffer[4] = {};
    EXPECT_EQ(3, Util::StringToHexBuffer("01:a0|ff", buffer, 4));
    EXPECT_EQ(1, buffer[0]);
    EXPECT_EQ(160, buffer[1]);
    EXPECT_EQ(255, buffer[2]);

    // Colon, bar and comma all separate, and empty pieces are skipped, so these nine characters
    // hold just two numbers.
    EXPECT_EQ(2, Util::StringToHexBuffer(",,7,|:1ff,", buffer, 4));
    EXPECT_EQ(7, buffer[0]);
    EXPECT_EQ(0xff, buffer[1]);  // low 8 bits only

    EXPECT_EQ(0, Util::StringToHexBuffer("", buffer, 4));
    // One bad piece makes the call throw, although the piece before it is valid.
    EXPECT_THROW(Util::StringToHexBuffer("01:zz", buffer, 4), boost::bad_lexical_cast);
}

TEST(Hex, StringToHexBufferStopsAtCapacity) {
    std::uint8_t buffer[3] = {0, 0, 0xee};
    // More numbers than fit give -1, but those that did fit are already in the buffer. The 0xee
    // behind the capacity must stay.
    EXPECT_EQ(-1, Util::StringToHexBuffer("01,02,03", buffer, 2));
    EXPECT_EQ(1, buffer[0]);
    EXPECT_EQ(2, buffer[1]);
    EXPECT_EQ(0xee, buffer[2]);
    EXPECT_EQ(-1, Util::StringToHexBuffer("01", nullptr, 0));
}

TEST(Hex, BufferToHexString) {
    const std::uint8_t data[] = {0x01, 0xab, 0xff};
    EXPECT_EQ("01 ab ff", Util::BufferToHexString(data, 3));
    EXPECT_EQ("01", Util::BufferToHexString(data, 1));
    EXPECT_EQ("", Util::BufferToHexString(data, 0));
}

TEST(Hex, AsciiStringToHexBufferPacksNibbles) {
    // Digits fill a byte from the high half down, so an odd last digit leaves the low half zero:
    // abc gives ab c0. The result counts bytes written. Text that does not fit is dropped without
    // an error: abcd with capacity 1 gives ab and 1.
    struct Case {
        std::string text;
        std::uint32_t capacity;
        std::uint32_t result;
        std::vector<std::uint8_t> expected;  // the buffer after the call, sentinel 0x55
    };
    const Case cases[] = {
        {"0aFf", 4, 2, {0x0a, 0xff, 0x55, 0x55}}, {"abc", 4, 2, {0xab, 0xc0, 0x55, 0x55}},
        {"abcd", 1, 1, {0xab, 0x55, 0x55, 0x55}}, {"abcdef", 2, 2, {0xab, 0xcd, 0x55, 0x55}},
        {"", 4, 0, {0x55, 0x55, 0x55, 0x55}},     {"12", 0, 0, {0x55, 0x55, 0x55, 0x55}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> buffer(4, 0x55);
        EXPECT_EQ(c.result, Util::asciiStringToHexBuffer(buffer.data(), c.capacity, c.text.data(),
                                                         c.text.size()))
            << c.text;
        EXPECT_EQ(c.expected, buffer) << c.text;
    }
}

TEST(Hex, HexBufferToAsciiStringStaysWithinEvenCapacity) {
    const std::uint8_t data[] = {0x01, 0xab, 0xff};
    char out[8];
    std::fill(std::begin(out), std::end(out), '#');
    // Each byte needs two characters, so a capacity of 5 holds two bytes and gives 4. No
    // terminating zero is written, as the marker right behind the text shows.
    EXPECT_EQ(4u, Util::hexBufferToAsciiString(out, 5, data, 3));
    EXPECT_EQ("01AB####", std::string(out, 8));

    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(6u, Util::hexBufferToAsciiString(out, 8, data, 3));
    EXPECT_EQ("01ABFF##", std::string(out, 8));

    EXPECT_EQ(0u, Util::hexBufferToAsciiString(out, 1, data, 3));
    EXPECT_EQ(0u, Util::hexBufferToAsciiString(out, 8, data, 0));
}

TEST(Hex, ToHexStringReadsDecimalLikeStrtol) {
    struct Case {
        const char* text;
        const char* hex;
    };
    // The text is read as decimal: leading blanks and a sign are accepted, and reading stops at
    // the first other character. Text without digits gives 0. -1 appears as 64 bits in two's
    // complement, and 4294967296 shows that nothing is cut at 32 bits.
    for (const Case& c :
         {Case{"255", "ff"}, Case{"abc", "0"}, Case{"-1", "ffffffffffffffff"},
          Case{"  +16xyz", "10"}, Case{"", "0"}, Case{"0", "0"}, Case{"4294967296", "100000000"}}) {
        EXPECT_EQ(c.hex, Util::toHexString(c.text)) << c.text;
    }
}

// ---- Characters

TEST(Characters, StringToWStringWidensSignedBytes) {
    const std::wstring wide = Util::StringToWString("a\xE9");
    ASSERT_EQ(2u, wide.size());
    EXPECT_EQ(L'a', wide[0]);
    // 0xE9 is 233, or -23 as a signed char. The sign is carried into the wide character, so the
    // result is not U+00E9.
    EXPECT_EQ(static_cast<wchar_t>(-23), wide[1]);
}

TEST(Characters, FormatReturnsTheWholeText) {
    EXPECT_EQ("7-abc-0x1f", Util::Format("%d-%s-0x%x", 7, "abc", 31));
    EXPECT_EQ("", Util::Format("%s", ""));
    // Lengths just below, at and just above 100, and one far beyond it, must come back uncut.
    for (std::size_t length : {99u, 100u, 101u, 5000u}) {
        const std::string text(length, 'z');
        EXPECT_EQ(text, Util::Format("%s", text.c_str())) << length;
    }
}

TEST(Characters, ConvertUnicodeEscapesGivesSingleBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // An escape takes six characters and keeps the low 8 bits of its value, so 20ac becomes 0xAC.
    // If the value is 0, as for 0000 or zzzz, just the backslash and the u disappear and the four
    // characters stay as text. A capital U does not start an escape.
    const Case cases[] = {
        {"caf\\u00e9!", "caf\xE9!"},
        {"\\u20ac", "\xAC"},
        {"\\u0041\\u0042", "AB"},
        {"\\u0000x", "0000x"},
        {"\\uzzzz", "zzzz"},
        {"\\u41zz", "A"},          // reading stops at the first non-hexadecimal character
        {"ab\\u00e", "ab\\u00e"},  // fewer than six characters left
        {"\\u", "\\u"},
        {"\\U0041", "\\U0041"},
        {"plain \\n text", "plain \\n text"},
    };
    for (const Case& c : cases) {
        std::string in = c.in;
        EXPECT_EQ(c.out, Util::convertUnicodeEscapes(in)) << c.in;
        EXPECT_EQ(c.in, in);
    }
}

TEST(Characters, TolowerChangesOnlyAsciiCapitals) {
    // 0xC9 is a capital letter in ISO 8859-1, with 0xE9 as its small form, yet it stays as it is.
    EXPECT_EQ("abc xyz 09 \xC9\xE9", Util::tolower("AbC XyZ 09 \xC9\xE9"));
}

TEST(Characters, TrimIncompleteUtf8) {
    struct Case {
        std::string in;
        std::size_t removed;
        std::string out;
    };
    // The lead byte is searched from the end, and the length it announces is compared with the
    // bytes present. In a E2 82 the lead announces three bytes but two are there, so both go. C3
    // A9 A9 has one more than announced and is removed as well. If no lead byte is found, nothing
    // is removed.
    const Case cases[] = {
        {"", 0, ""},
        {"abc", 0, "abc"},
        {"a\xC3", 1, "a"},
        {"a\xC3\xA9", 0, "a\xC3\xA9"},
        {"a\xE2\x82", 2, "a"},
        {"\xE2\x82\xAC", 0, "\xE2\x82\xAC"},
        {"x\xF0\x9F\x98", 3, "x"},
        {"\xF0\x9F\x98\x80", 0, "\xF0\x9F\x98\x80"},
        {"a\x80\x80\x80\x80", 0, "a\x80\x80\x80\x80"},  // no lead byte within four bytes
        {"\x80", 0, "\x80"},
        {"\xC3\xA9\xA9", 3, ""},  // more continuation bytes than announced
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        // The string is shortened in place, and the result is the number of bytes taken off.
        EXPECT_EQ(c.removed, Util::trimIncompleteUTF8(text)) << testing::PrintToString(c.in);
        EXPECT_EQ(c.out, text);
    }
}

TEST(Characters, ConvertFromIso8859) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A byte from 0x80 up becomes two: its top two bits go into the lead and the lower six into
    // the second byte, so E9 gives C3 A9. The three bytes BC to BE are the exception and map to
    // letters whose lead is C5.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE9", "\xC3\xA9"},
        {"\xBC\xBD\xBE", "\xC5\x92\xC5\x93\xC5\xB8"},  // the ISO 8859-15 letters
        {"\xA4", "\xC2\xA4"},                          // currency sign, not the euro
        {"\x80\xFF", "\xC2\x80\xC3\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, Util::ConvertFromISO8859(c.in)) << testing::PrintToString(c.in);
    }
}

TEST(Characters, ConvertToIso8859) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A two-byte sequence is joined again: the low two bits of C3 and the low six of A9 give E9.
    // Of the ASCII characters, those below the blank and those above z are dropped. A zero byte
    // ends the text, so what follows it is lost; after a lead byte it is first used as the second
    // byte, and C3 with 0 gives C0.
    const Case cases[] = {
        {"\xC3\xA9", "\xE9"},
        {"{x}", "x"},
        {"|~\x7F\t\n", ""},
        {"\xC5\x92\xC5\x93\xC5\xB8", "\xBC\xBD\xBE"},
        {"\xC2\xA0\xC2\xA1", "\xA0\xA1"},
        {"\xE2\x82\xAC", "\xAC"},  // three-byte sequence loses its lead; 0x82 dropped
        {"x\xC3", "x\xC0"},        // lead byte paired with the terminating zero
        {std::string("a\0b", 3), "a"},
        {std::string("\xC3\0b", 3), "\xC0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, Util::ConvertToISO8859(c.in)) << testing::PrintToString(c.in);
    }
}

TEST(Characters, Iso8859RoundTripsThroughUtf8) {
    for (unsigned b = 0; b < 256; ++b) {
        const std::string one = bytes({b});
        const std::string back = Util::ConvertToISO8859(Util::ConvertFromISO8859(one));
        // What is lost are the control characters and 0x7B to 0x7F, which ConvertToISO8859 drops.
        // The other bytes have to return unchanged, including 0xBC to 0xBE with their special
        // letters.
        const bool kept = (b >= 0x20 && b <= 0x7A) || b >= 0x80;
        EXPECT_EQ(kept ? one : std::string(), back) << b;
    }
}
