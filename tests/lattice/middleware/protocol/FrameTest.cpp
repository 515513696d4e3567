/*
 * Pins down the bytes that go over the wire, from the 6 byte frame header to the 32 byte hello
 * body. Headers are written into raw memory or into a pool buffer, read back field by field, and
 * checked against the actual frame length. Further tests cover the tables that link message types
 * with classes and request types, the checksum and the version check between peers. Results use
 * numbers in the style of HTTP status codes, with 200 for success.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lattice/middleware/base/Crc32.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/HelloMessage.h"
#include "lattice/middleware/protocol/MessageDispatcher.h"
#include "lattice/middleware/protocol/MessageType.h"
#include "lattice/middleware/protocol/WireBytes.h"

namespace lattice {
namespace {

using test::WireBytes;

TEST(FrameTest, HeaderWordHoldsTypeRoutedBitAndPayloadLength) {
    uint8_t header[6];
    DataMessageHeader::write(header, 25, true, 0x2F1, 0xBEEF);
    // After the start byte comes a 24-bit word, lowest byte first: the type in the low 7 bits, the
    // routed bit 0x80, then the payload length. 25 with the routed bit is 0x99, so the header
    // reads A5 99 F1 02 EF BE.
    EXPECT_EQ(WireBytes().u8(0xA5).u24(25 | 0x80 | 0x2F1 << 8).u16(0xBEEF).get(),
              std::vector<uint8_t>(header, header + 6));
    EXPECT_EQ(25, DataMessageHeader::getMessageType(header));
    EXPECT_TRUE(DataMessageHeader::isRouted(header));
    EXPECT_EQ(0x2F1u, DataMessageHeader::getPayloadLength(header));
    EXPECT_EQ(0xBEEF, DataMessageHeader::getRequestId(header));
    // A routed frame carries a block of 25 bytes between header and body, so the body starts at 6
    // + 25 = 31.
    EXPECT_EQ(31u, DataMessageHeader::getBodyOffset(header));
}

TEST(FrameTest, ReaderAcceptsOnlyFramesWhoseLengthFieldMatches) {
    // The length field counts the bytes after the 6 byte header. A field of 4 announces a frame of
    // 10, and both 9 and 11 bytes are refused. A routed frame with room for its 25 byte block is
    // well formed but answered with 501, while 24 bytes make it malformed and give 400.
    const struct {
        const char* name;
        std::vector<uint8_t> frame;
        Result result;
    } cases[] = {
        {"keep-alive", WireBytes().bytes({0xA5, 20, 0, 0, 0, 0}), 200},
        {"ten announced, ten there", WireBytes().bytes({0xA5, 13, 4, 0, 0, 0}).zeros(4), 200},
        {"ten announced, eleven there", WireBytes().bytes({0xA5, 13, 4, 0, 0, 0}).zeros(5), 400},
        {"ten announced, nine there", WireBytes().bytes({0xA5, 13, 4, 0, 0, 0}).zeros(3), 400},
        {"wrong start byte", WireBytes().bytes({0xA4, 20, 0, 0, 0, 0}), 400},
        {"five bytes", WireBytes().bytes({0xA5, 20, 0, 0, 0}), 400},
        {"routed", WireBytes().bytes({0xA5, 0x8D, 25, 0, 0, 0}).zeros(25), 501},
        {"routed without room for the block",
         WireBytes().bytes({0xA5, 0x8D, 24, 0, 0, 0}).zeros(24), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> frame(c.frame);
        EXPECT_EQ(c.result, DataMessageHeader::check(frame.data(), frame.size()));
    }
    EXPECT_EQ(400u, DataMessageHeader::check(nullptr, 0));
}

TEST(FrameTest, HeaderWriterAllocatesAndFillsTheFrame) {
    Config config;
    BufferPool pool(config);
    std::uint32_t headerLength = 0;
    // The length of 13 covers the whole frame, header included, so the length field must hold 13 -
    // 6 = 7. The 2 reserved bytes lie in front of the header and are not part of the frame.
    Buffer* buffer = IMessageDispatcher::allocateBufferAndWriteHeader(
        pool, IBufferPool::General, 2, 13, MESSAGE_GET_REQUEST, 0x0102, nullptr, headerLength);
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(6u, headerLength);
    EXPECT_EQ(2, buffer->mReserve);
    EXPECT_EQ(WireBytes().bytes({0xA5, 0x0D, 0x07, 0x00, 0x02, 0x01}).get(),
              std::vector<uint8_t>(buffer->getPayload(), buffer->getPayload() + 6));
    pool.free(buffer);

    // With no reserve, 513 bytes are fewer than the 520 that the largest general buffer of the
    // default pools can hold, yet the call must give no buffer.
    EXPECT_EQ(nullptr, IMessageDispatcher::allocateBufferAndWriteHeader(
                           pool, IBufferPool::General, 0, 513, 1, 0, nullptr, headerLength));
}

TEST(FrameTest, MessageTypesMapToTheirClassesAndRequestTypes) {
    const uint8_t classes[] = {0, 4, 3, 3, 0, 3, 0, 3, 3, 3, 1, 1, 0, 2,
                               2, 0, 2, 2, 5, 5, 5, 0, 2, 2, 3, 3, 3};
    for (uint8_t type = 0; type < 32; ++type) {
        // The table covers types 0 to 26. Numbers beyond it must give class 0 and not read past
        // the end.
        EXPECT_EQ(type < 27 ? classes[type] : 0, MessageTypeToClassMap::get(type)) << int(type);
    }
    // Both arrays are indexed by the value of RequestType, so reordering that enumeration would
    // break the mapping to the wire numbers.
    const uint8_t requests[] = {13, 14, 22, 23, 16, 17, 10, 11};
    const uint8_t results[] = {5, 7, 24, 25, 8, 9, 2, 3};
    for (uint8_t t = 0; t < 8; ++t) {
        EXPECT_EQ(requests[t], requestMessageType(static_cast<RequestType>(t)));
        EXPECT_EQ(results[t], resultMessageType(static_cast<RequestType>(t)));
        // The start value is none of the eight types tested, so a call that reports success
        // without setting the result is noticed.
        RequestType back = REQUEST_NOTIFY;
        ASSERT_TRUE(requestTypeOfMessage(results[t], back));
        EXPECT_EQ(t, back);
    }
    EXPECT_EQ(MESSAGE_NONE, requestMessageType(REQUEST_NOTIFY));
}

TEST(FrameTest, Crc32IsTheStandardOneAndContinues) {
    const char* check = "123456789";
    // 0xCBF43926 is the well-known check value of CRC-32 for the digits 1 to 9.
    EXPECT_EQ(0xCBF43926u, crc32IEEE(check, 9));
    EXPECT_EQ(0u, crc32IEEE(nullptr, 0));
    // The checksum of the first 4 bytes serves as the start for the other 5, and the result must
    // equal that of one pass. With no bytes, the start value comes back unchanged.
    EXPECT_EQ(0xCBF43926u, crc32IEEEWithInitial(crc32IEEE(check, 4), check + 4, 5));
    EXPECT_EQ(0x12345678u, crc32IEEEWithInitial(0x12345678u, check, 0));
}

TEST(FrameTest, HelloBodyAndVersionRecord) {
    EXPECT_EQ((std::vector<uint8_t>{4, 1, 2, 0, 0, 0, 0, 0}),
              std::vector<uint8_t>(GetLatticeVersion(), GetLatticeVersion() + 8));

    HelloMessage hello;
    hello.routeByte = 0x42;
    hello.serial = KelvorSerial("ABC123");
    std::memcpy(hello.latticeVersion, GetLatticeVersion(), 8);
    hello.linkFlags = HelloMessage::linkFlagsOf(0x05);
    uint8_t body[HelloMessage::kSize];
    hello.write(body);
    // The fields add up to 3 + 12 + 8 + 1 + 8 = 32 bytes. The two leading nines are the default
    // version and highest version, and the last 8 bytes are zero.
    const std::vector<uint8_t> expected =
        WireBytes()
            .bytes({9, 9, 0x42})
            .bytes(std::vector<uint8_t>(hello.serial.getData(), hello.serial.getData() + 12))
            .bytes({4, 1, 2, 0, 0, 0, 0, 0})
            .u8(0x07)
            .zeros(8);
    EXPECT_EQ(expected, std::vector<uint8_t>(body, body + 32));

    HelloMessage read;
    // A body one byte short is refused as a whole.
    EXPECT_FALSE(HelloMessage::read(body, 31, read));
    ASSERT_TRUE(HelloMessage::read(body, 32, read));
    EXPECT_TRUE(read.serial == hello.serial);
    EXPECT_EQ(0x42, read.routeByte);

    // A peer is accepted with a highest version of 9 and a version of 9 or 10. A highest version
    // of 10 gives 505, and a version of 8 gives 426. The negotiated version is checked on success
    // only.
    const struct {
        uint8_t version;
        uint8_t highest;
        Result result;
    } cases[] = {{9, 9, 200}, {9, 10, 505}, {8, 9, 426}, {10, 9, 200}};
    for (const auto& c : cases) {
        HelloMessage peer;
        peer.version = c.version;
        peer.highestVersion = c.highest;
        uint8_t negotiated = 0;
        EXPECT_EQ(c.result, peer.check(negotiated));
        if (c.result == lattice::kOk) {
            EXPECT_EQ(9, negotiated);
        }
    }
    // The flags are translated and not copied: 0 gives 0x04 and 0x05 gives 0x07. In 0x0D the added
    // bit 0x08 makes 0x04 disappear from the result, which leaves 0x03.
    EXPECT_EQ(0x04, HelloMessage::linkFlagsOf(0));
    EXPECT_EQ(0x03, HelloMessage::linkFlagsOf(0x0D));
}

}  // namespace
}  // namespace lattice
