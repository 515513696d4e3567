/*
 * Checks the packing of serial texts into twelve bytes, four characters to three bytes, and the
 * way back. Each valid text is packed, compared with known bytes where given, and unpacked again.
 * Rejected texts and received bytes with foreign codes show the other side: such a serial is
 * invalid and compares unequal to everything, itself included.
 */
#include "lattice/middleware/base/KelvorSerial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace lattice {
namespace {

std::vector<std::uint8_t> bytesOf(const KelvorSerial& serial) {
    return {serial.getData(), serial.getData() + KelvorSerial::kSize};
}

// Unused bytes behind a short serial are zero, so expectations list only the leading ones.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> head) {
    head.resize(KelvorSerial::kSize, 0);
    return head;
}

std::string textOf(const KelvorSerial& serial) {
    char text[KelvorSerial::kTextSize];
    serial.getSerial(text);
    return text;
}

struct PackCase {
    const char* text;
    std::vector<std::uint8_t> bytes;
};

TEST(KelvorSerialTest, PacksTheDocumentedExamplesAndBack) {
    const PackCase cases[] = {
        {"A", padded({0x12})},
        {"AB12", padded({0xD2, 0x24, 0x0C})},
        {"12345", padded({0xC2, 0x40, 0x14, 0x06})},
        {"ZZZZZZZZZZZZZZZZ",
         {0xEB, 0xBA, 0xAE, 0xEB, 0xBA, 0xAE, 0xEB, 0xBA, 0xAE, 0xEB, 0xBA, 0xAE}},
        {"0123456789AZ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        KelvorSerial serial(c.text);
        // A row without bytes checks just the round trip.
        if (!c.bytes.empty()) {
            EXPECT_EQ(bytesOf(serial), c.bytes);
        }
        EXPECT_TRUE(serial.isValid());
        EXPECT_EQ(textOf(serial), c.text);
        EXPECT_TRUE(serial == c.text);
        EXPECT_TRUE(serial == KelvorSerial(c.text));
    }
}

TEST(KelvorSerialTest, LengthMultipleOfFourFillsExactlyThreeQuartersOfItsLength) {
    // Eight characters of 6 bits make 48 bits, so exactly bytes 0 to 5 are used.
    KelvorSerial serial("ABCDEFGH");
    for (std::size_t i = 0; i < KelvorSerial::kSize; ++i) {
        EXPECT_EQ(serial.getData()[i] != 0, i < 6) << i;
    }
}

TEST(KelvorSerialTest, RejectedTextsLeaveTheSerialUnset) {
    const char* rejected[] = {"ABCDEFGHIJKLMNOPQ", "", nullptr, "ab12", "AB 12", "AB-1",
                              "AB\xC3\x84"};
    for (const char* text : rejected) {
        SCOPED_TRACE(text ? text : "(none)");
        EXPECT_FALSE(KelvorSerial::isValid(text));
        // Starts from a valid serial, so the assignment has to erase the old content rather than
        // merely refuse the new text.
        KelvorSerial serial("OLD1");
        serial = text;
        EXPECT_EQ(bytesOf(serial), padded({}));
        EXPECT_FALSE(serial.isValid());
        EXPECT_EQ(textOf(serial), "");
    }
}

TEST(KelvorSerialTest, AnInvalidSerialIsUnequalToEverythingEvenItself) {
    const KelvorSerial unset;
    // Equality requires validity, so code that searches for or groups serials cannot rely on x ==
    // x.
    EXPECT_FALSE(unset == unset);
    EXPECT_TRUE(unset != unset);
    EXPECT_TRUE(unset != KelvorSerial());
    EXPECT_TRUE(unset != "");
}

TEST(KelvorSerialTest, TextComparisonIsCaseSensitive) {
    const KelvorSerial serial("A1");
    EXPECT_TRUE(serial == "A1");
    EXPECT_FALSE(serial == "a1");
    EXPECT_TRUE(serial != "a1");
    EXPECT_FALSE(serial == "A12");
    EXPECT_TRUE(serial != KelvorSerial("A2"));
}

TEST(KelvorSerialTest, ReceivedCodesOutsideTheTableDecodeButAreInvalid) {
    // Codes 11 (':') and 44 ('[') never come from packing.
    KelvorSerial serial;
    std::uint8_t* data = serial.getData();
    // The first code takes the low 6 bits and the next one begins in the top 2: 44 & 3 is 0 and 44
    // >> 2 is 11, so both bytes become 11.
    data[0] = 11 | (44 & 0x03) << 6;
    data[1] = 44 >> 2;
    EXPECT_EQ(textOf(serial), ":[");
    EXPECT_FALSE(serial.isValid());
    EXPECT_FALSE(serial == serial);
}

TEST(KelvorSerialTest, RawCodecsWorkOnCallerBuffers) {
    std::uint8_t raw[KelvorSerial::kSize];
    // The non-zero fill shows that pack writes all twelve bytes, including the zero tail.
    std::memset(raw, 0xEE, sizeof raw);
    KelvorSerial::pack("AB12", raw);
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + sizeof raw), padded({0xD2, 0x24, 0x0C}));
    char text[KelvorSerial::kTextSize];
    std::memset(text, 'x', sizeof text);
    KelvorSerial::unpack(raw, text);
    EXPECT_STREQ(text, "AB12");
    EXPECT_EQ(text[16], '\0');
    KelvorSerial::pack(nullptr, raw);
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + sizeof raw), padded({}));
    KelvorSerial::pack("AB12", raw);
    KelvorSerial::invalidate(raw);
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + sizeof raw), padded({}));
}

}  // namespace
}  // namespace lattice
