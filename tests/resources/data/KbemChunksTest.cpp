#include "resources/data/DescriptorUtil.h"

#include "platform/heatshrink/HeatshrinkEncoder.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using KDX::DescriptorUtil;

Bytes kbemHeader(const std::string& version = "0113") {
    const std::string text = "KBEM" + version;
    return Bytes(text.begin(), text.end());
}

// A chunk with a one-byte id and size; its payload is `seed` and then zeros. Decoded under
// the wrong window size such a stream soon puts zeros where a chunk header belongs.
void addChunk(Bytes& message, std::uint8_t id, std::uint8_t size, std::uint8_t seed = 0) {
    message.push_back(id);
    message.push_back(size);
    for (std::uint8_t i = 0; i < size; ++i) message.push_back(i == 0 ? seed : 0);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Scan {
    std::size_t size;
    std::size_t count;
};

Scan scan(const Bytes& data) {
    Scan result{0, 99};
    result.size = DescriptorUtil::sizeOfValidKbemChunks(data.data(), data.size(), result.count);
    return result;
}

TEST(KbemChunks, ScanStopsAtTheFirstInvalidChunk) {
    const Bytes header = kbemHeader();
    Bytes fourChunks = kbemHeader();
    for (std::uint8_t id = 1; id <= 4; ++id) addChunk(fourChunks, id, 3);
    struct Case {
        const char* name;
        Bytes data;
        std::size_t size;
        std::size_t count;
    };
    const Case cases[] = {
        {"seven bytes", Bytes(header.begin(), header.begin() + 7), 0, 0},
        {"letter in version", kbemHeader("01x3"), 0, 0},
        {"not KBEM", concat({'K', 'B', 'E', 'X', '0', '1', '1', '3'}, {1, 1, 0}), 0, 0},
        {"header only", kbemHeader(), 8, 0},
        {"16-bit id", concat(kbemHeader(), {0xFF, 0x34, 0x12, 0x05, 1, 2, 3, 4, 5}), 17, 1},
        {"32-bit size over 1024", concat(kbemHeader(), {0x01, 0xFF, 0x01, 0x04, 0x00, 0x00}), 8, 0},
        {"32-bit size inside", concat(kbemHeader(), {0x01, 0xFF, 0x02, 0x00, 0x00, 0x00, 7, 7}), 16,
         1},
        {"chunk past the end", concat(kbemHeader(), {0x01, 0x05, 1, 2}), 8, 0},
        {"zero bytes end it", concat(fourChunks, {0, 0, 0, 0, 1, 1, 0}), fourChunks.size(), 4},
        {"cut long header", concat(kbemHeader(), {0xFF, 0x01, 0x00}), 8, 0},
        {"cut long size", concat(kbemHeader(), {0x01, 0xFF, 0x00, 0x00}), 8, 0},
        {"last two bytes left", concat(fourChunks, {0x05, 0x00}), fourChunks.size(), 4},
        {"empty chunk with an id", concat(kbemHeader(), {0x05, 0x00, 0x06, 0x00, 0x00}), 12, 2},
    };
    for (const Case& c : cases) {
        // An exact-size copy, so reading past the end shows under the sanitizers.
        const Bytes exact(c.data);
        const Scan result = scan(exact);
        EXPECT_EQ(result.size, c.size) << c.name;
        EXPECT_EQ(result.count, c.count) << c.name;
    }
    std::uint32_t id = 0;
    std::uint32_t size = 0;
    const Bytes longHeader = {0xFF, 0x34, 0x12, 0xFF, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(DescriptorUtil::readKbemChunkHeader(longHeader.data(), longHeader.size(), id, size),
              8u);
    EXPECT_EQ(id, 0x1234u);
    EXPECT_EQ(size, 16u);
}

TEST(KbemChunks, ValidKbemNeedsFourChunks) {
    Bytes message = kbemHeader();
    for (std::uint8_t id = 1; id <= 3; ++id) addChunk(message, id, 2);
    EXPECT_FALSE(DescriptorUtil::isValidKbem(message.data(), message.size()));
    addChunk(message, 4, 2);
    EXPECT_TRUE(DescriptorUtil::isValidKbem(message.data(), message.size()));
    EXPECT_TRUE(DescriptorUtil::isKbem(kbemHeader("zzzz")));
    EXPECT_FALSE(DescriptorUtil::isKbem({'K', 'B', 'E'}));
}

TEST(KbemChunks, VersionsParseAndOrder) {
    using Version = DescriptorUtil::Version;
    const Version plain("2.5.0");
    EXPECT_EQ(plain.major, 2u);
    EXPECT_EQ(plain.minor, 5u);
    EXPECT_EQ(plain.patch, 0u);
    const Version skipped("..2..4.9.77");
    EXPECT_EQ(skipped.minor, 4u);
    EXPECT_EQ(skipped.patch, 9u);
    for (const char* bad : {"", "2.5", "2.x.0", "2.5.0-rc1", "4294967296.0.0", "a.b.c"}) {
        EXPECT_THROW(Version{bad}, std::invalid_argument) << bad;
    }
    EXPECT_LT(Version("1.9.9"), Version("2.4.9"));
    EXPECT_LT(Version("2.4.9"), Version("2.5.0"));
    EXPECT_LT(Version("2.5.0"), Version("2.5.10"));
    EXPECT_FALSE(Version("2.5.0") < Version("2.5.0.1"));
}

// A KBEM message of `chunks` chunks of `size` payload bytes, compressible but not trivial.
Bytes message(std::size_t chunks, std::uint8_t size) {
    Bytes data = kbemHeader();
    for (std::size_t i = 0; i < chunks; ++i) {
        addChunk(data, static_cast<std::uint8_t>(1 + i % 50), size,
                 static_cast<std::uint8_t>(i % 3));
    }
    return data;
}

TEST(HeatshrinkExtraction, EachConfigurationIsTriedInTurn) {
    // Four chunks fill the first block only when the size is right.
    const Bytes plain = message(12, 250);
    const std::pair<std::uint8_t, std::uint8_t> sizes[] = {{7, 5}, {8, 5}, {9, 5}, {6, 5}};
    for (const auto& [window, lookahead] : sizes) {
        Bytes data = platform::HeatshrinkEncoder::encode(plain, window, lookahead);
        ASSERT_FALSE(DescriptorUtil::isKbem(data));
        EXPECT_TRUE(DescriptorUtil::extractHeatShrink(data)) << int(window);
        EXPECT_EQ(data, plain) << int(window);
    }
    // Nothing decodes to a KBEM header: the data stays as it was.
    Bytes notKbem = plain;
    notKbem[4] = 'x';
    const Bytes other = platform::HeatshrinkEncoder::encode(notKbem, 7, 5);
    Bytes data = other;
    EXPECT_FALSE(DescriptorUtil::extractHeatShrink(data));
    EXPECT_EQ(data, other);
    Bytes empty;
    EXPECT_FALSE(DescriptorUtil::extractHeatShrink(empty));
}

// Whatever the decoder still holds when the input runs out is part of the move: a long run
// of zeros at the end packs into few bytes, and as its length grows the end of the stream
// falls at every offset of the last 1024-byte block.
TEST(HeatshrinkExtraction, KeepsTheWholeMove) {
    for (unsigned tail = 1; tail <= 250; tail += 3) {
        Bytes plain = message(30, 200);
        plain.push_back(9);
        plain.push_back(static_cast<std::uint8_t>(tail));
        plain.insert(plain.end(), tail, 0);
        Bytes data = platform::HeatshrinkEncoder::encode(plain, 7, 5);
        ASSERT_TRUE(DescriptorUtil::extractHeatShrink(data)) << tail;
        EXPECT_EQ(data, plain) << tail;
    }
}

// A packed move that unpacks past the limit stops there, the data left as it was.
TEST(HeatshrinkExtraction, StopsAtTheLimit) {
    const Bytes plain = message(30, 200);
    const Bytes packed = platform::HeatshrinkEncoder::encode(plain, 8, 5);
    const struct {
        std::size_t limit;
        bool unpacked;
    } cases[] = {{plain.size(), true}, {plain.size() - 1, false}, {1024, false}, {100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        testsupport::LogCapture log;
        Bytes data = packed;
        bool tooLarge = !c.unpacked;
        EXPECT_EQ(c.unpacked, DescriptorUtil::extractHeatShrink(data, c.limit, &tooLarge));
        EXPECT_EQ(!c.unpacked, tooLarge);
        EXPECT_EQ(c.unpacked ? plain : packed, data);
        EXPECT_EQ(!c.unpacked, log.has(LOG_LEVEL_ERROR, "unpack to more than"));
    }
}

TEST(HeatshrinkExtraction, CutsZeroBytesAfterTheLastChunk) {
    testsupport::LogCapture log;
    const Bytes plain = message(10, 60);
    Bytes data = platform::HeatshrinkEncoder::encode(concat(plain, Bytes(300, 0)), 8, 5);
    ASSERT_TRUE(DescriptorUtil::extractHeatShrink(data));
    EXPECT_EQ(data, plain);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "Remove garbage from the end of the move"));
}

}  // namespace
