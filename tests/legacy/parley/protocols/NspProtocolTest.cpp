/*
 * Exercises the NSP packet layer: its header layout, the assembly of packets from a byte stream,
 * echo dropping, packet numbering, replies and the header dump. Packets are built with a known
 * payload and turned into wire bytes, which are fed in from below or compared with what a
 * recording bottom layer was handed. The end-to-end cases put NSP above USB framing, so bytes pass
 * from a port or a chunk feeder through the framing layer into the NSP queue, which is then
 * emptied and compared.
 */
#include "legacy/parley/base/ParleyTestSupport.h"

#include "legacy/parley/protocols/NspProtocol.h"
#include "legacy/parley/frames/UsbFrameProtocol.h"

#include <gtest/gtest.h>

using namespace Parley;
using namespace parleytest;

namespace {

// Fills the payload with seed, seed + 1 and so on, wrapping at 256, so packets with different
// seeds can be told apart. The fill stops at kNspMaxDataSize while dataSize keeps the requested
// value, which lets a test build a header that claims too much without writing past the data
// array.
NspPacket makePacket(uint8_t id, uint8_t subId, uint8_t flags, uint32_t dataSize,
                     uint8_t seed = 1) {
    NspPacket packet;
    packet.id = id;
    packet.subId = subId;
    packet.flags = flags;
    packet.connectionId = 0x1234;
    packet.packetNumber = 0x0456;
    packet.dataSize = dataSize;
    for (uint32_t i = 0; i < dataSize && i < kNspMaxDataSize; ++i)
        packet.data[i] = static_cast<uint8_t>(seed + i);
    return packet;
}

// Serializes the header through writeTo and appends the payload. The copied length is clamped like
// the fill above, so for an oversized packet the header promises more bytes than follow.
Bytes wire(const NspPacket& packet) {
    Bytes bytes(kNspHeaderSize);
    packet.writeTo(bytes.data());
    bytes.insert(bytes.end(), packet.data,
                 packet.data + std::min<uint32_t>(packet.dataSize, kNspMaxDataSize));
    return bytes;
}

// Takes packets until the queue reports none left, so a second call returns only what arrived in
// between.
std::vector<NspPacket> drain(NspProtocol& nsp) {
    std::vector<NspPacket> packets;
    NspPacket packet;
    while (nsp.getReceivedPacket(packet)) packets.push_back(packet);
    return packets;
}

// Comparing wire images covers the header fields and the payload up to dataSize; leftover bytes in
// the data array beyond that do not count.
void expectSame(const NspPacket& expected, const NspPacket& actual) {
    EXPECT_EQ(wire(expected), wire(actual));
}

// A stack of a port, UsbFrame and NSP.
struct UsbNspStack {
    std::shared_ptr<MemoryPort> port;
    std::shared_ptr<UsbFrameProtocol> frame = std::make_shared<UsbFrameProtocol>(64);
    std::shared_ptr<NspProtocol> nsp = std::make_shared<NspProtocol>();
    Stack stack;
    // The layers are listed lowest first. Members are initialized in declaration order, so frame
    // and nsp must stay declared above stack, or the stack would be built from pointers that do
    // not exist yet.
    explicit UsbNspStack(std::shared_ptr<MemoryPort> p) : port(p), stack({p, frame, nsp}) {}
};

}  // namespace

TEST(NspHeader, IsWrittenLittleEndianFieldByField) {
    NspPacket packet = makePacket(0x11, 0x22, 0x33, 0x0102);
    packet.errorFlags = 0x44;
    const Bytes bytes = wire(packet);
    // Multi-byte fields go out low byte first: connection id 0x1234 becomes 34 12, packet number
    // 0x0456 becomes 56 04, and the four-byte size 0x0102 becomes 02 01 00 00.
    EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x44, 0x34, 0x12, 0x56, 0x04, 0x02, 0x01, 0x00, 0x00}),
              Bytes(bytes.begin(), bytes.begin() + 12));
    NspHeader back;
    back.readFrom(bytes.data());
    EXPECT_EQ(0x0102u, back.dataSize);
    EXPECT_EQ(0x1234, back.connectionId);
}

TEST(NspStack, PacketsCrossAPortPairWholeInBothDirections) {
    auto ports = MemoryPort::makePair();
    UsbNspStack pc(ports.first), device(ports.second);
    device.nsp->setOriginFlag(NSP_FLAG_DEVICE);
    pc.nsp->setConnectionId(5);

    NspPacket request = makePacket(NSP_MSG_ID_EEPROM, NSP_MSG_SUBID_READ, NSP_FLAG_REQUIRE_ACK, 8);
    // Sending stamps the caller's own packet: the connection id, the origin flag and the packet
    // number replace what makePacket put there, so the request can be compared directly with what
    // arrives.
    ASSERT_EQ(0, pc.nsp->transmitPacket(&request, true));
    EXPECT_EQ(5, request.connectionId);
    EXPECT_EQ(NSP_FLAG_REQUIRE_ACK | NSP_FLAG_PC, request.flags);
    EXPECT_EQ(0, request.packetNumber);
    ASSERT_TRUE(device.port->poll());
    auto received = drain(*device.nsp);
    ASSERT_EQ(1u, received.size());
    expectSame(request, received[0]);

    NspPacket answer =
        makePacket(NSP_MSG_ID_EEPROM, NSP_MSG_SUBID_READ, NSP_FLAG_DEVICE | NSP_FLAG_ACK, 1044, 9);
    ASSERT_EQ(0, device.nsp->transmitRawPacket(&answer));
    ASSERT_TRUE(pc.port->poll());
    received = drain(*pc.nsp);
    ASSERT_EQ(1u, received.size());
    expectSame(answer, received[0]);
}

TEST(NspStack, ChunksCutAnywhereGiveTheSamePackets) {
    // What a device sends for two packets, one of them in several frames.
    auto sink = std::make_shared<RecordingLayer>();
    auto sender = std::make_shared<UsbFrameProtocol>(64);
    auto senderNsp = std::make_shared<NspProtocol>();
    Stack senderStack({sink, sender, senderNsp});
    const NspPacket first = makePacket(NSP_MSG_ID_FLASH, 0, NSP_FLAG_DEVICE | NSP_FLAG_ACK, 100);
    const NspPacket second = makePacket(NSP_MSG_ID_LOGIN, 3, NSP_FLAG_DEVICE, 0);
    // Raw sending takes a non-const packet, so a copy is sent. Comparing the result with the
    // untouched original also shows that no id, flag or number was stamped on the way.
    NspPacket copy = first;
    senderNsp->transmitRawPacket(&copy);
    copy = second;
    senderNsp->transmitRawPacket(&copy);
    const Bytes bytes = sink->sentBytes();

    auto check = [&](const std::vector<size_t>& cuts) {
        // A new stack for each split keeps a half-assembled packet of one run from leaking into
        // the next.
        UsbNspStack pc(std::make_shared<MemoryPort>());
        feedInChunks(*pc.frame, bytes, cuts);
        const auto received = drain(*pc.nsp);
        ASSERT_EQ(2u, received.size());
        expectSame(first, received[0]);
        expectSame(second, received[1]);
    };
    for (size_t cut = 0; cut <= bytes.size(); ++cut) check({cut});
    // Equal pieces of each size, from single bytes upwards; with 10 bytes and size 4 the cuts fall
    // at 4 and 8, leaving a last piece of 2.
    for (size_t size = 1; size < bytes.size(); ++size) {
        std::vector<size_t> cuts;
        for (size_t at = size; at < bytes.size(); at += size) cuts.push_back(at);
        check(cuts);
    }
}

TEST(NspStack, DamagedFramesDropOnlyTheirPacket) {
    auto sink = std::make_shared<RecordingLayer>();
    auto sender = std::make_shared<UsbFrameProtocol>(64);
    Stack senderStack({sink, sender});
    // Returns the separate frames of one packet, so a test can damage or leave out a single one.
    // The log is cleared first, otherwise frames of earlier packets would come back too.
    auto frames = [&](const NspPacket& packet) {
        sink->sent.clear();
        const Bytes bytes = wire(packet);
        ProtocolPacket p(bytes.data(), static_cast<uint32_t>(bytes.size()));
        sender->transmitPacket(&p);
        return sink->sent;
    };
    const NspPacket good = makePacket(NSP_MSG_ID_RAM, 0, NSP_FLAG_DEVICE, 70);
    // The 12 header bytes and 70 data bytes do not fit one frame, hence the indexes 0 and 1 below.
    // Seeds 3, 4 and 5 differ from the good packet's 1, so a damaged packet that got through would
    // not pass for it.
    auto damagedHeader = frames(makePacket(NSP_MSG_ID_RAM, 0, NSP_FLAG_DEVICE, 70, 3));
    damagedHeader[0][5] ^= 0x40;
    auto damagedData = frames(makePacket(NSP_MSG_ID_RAM, 0, NSP_FLAG_DEVICE, 70, 4));
    damagedData[1][8] ^= 0x01;
    auto badNumber = frames(makePacket(NSP_MSG_ID_RAM, 0, NSP_FLAG_DEVICE, 70, 5));
    const auto goodFrames = frames(good);

    // Stray bytes surround the frames, and the second frame of badNumber is withheld, so the good
    // packet's first frame arrives while another packet is still incomplete. The receiver has to
    // give that one up and start afresh.
    const Bytes stream = concat({{0x00, 0x5E, 0xFF},
                                 damagedHeader[0],
                                 damagedHeader[1],
                                 damagedData[0],
                                 damagedData[1],
                                 badNumber[0],
                                 goodFrames[0],
                                 goodFrames[1],
                                 {0x42}});
    UsbNspStack pc(std::make_shared<MemoryPort>());
    feedInChunks(*pc.frame, stream, {});
    const auto received = drain(*pc.nsp);
    ASSERT_EQ(1u, received.size());
    expectSame(good, received[0]);
}

TEST(NspProtocol, AssemblesSizesAtTheLimitsAndSkipsOversizedHeaders) {
    LogCapture log;
    auto lower = std::make_shared<RecordingLayer>();
    auto nsp = std::make_shared<NspProtocol>();
    Stack stack({lower, nsp});
    const NspPacket empty = makePacket(1, 3, NSP_FLAG_DEVICE, 0);
    const NspPacket full = makePacket(4, 0, NSP_FLAG_DEVICE, 1044);
    const NspPacket oversized = makePacket(4, 0, NSP_FLAG_DEVICE, 1045);
    const NspPacket third = makePacket(2, 1, NSP_FLAG_DEVICE, 20);
    Bytes oversizedHeader = wire(oversized);
    // Only the header goes into the stream. The bytes after it already belong to the next packet,
    // so this expects the receiver to drop the header alone and not skip the 1045 bytes it
    // announces.
    oversizedHeader.resize(kNspHeaderSize);

    // Two whole packets, the rejected header and the first half of a third in one chunk.
    const Bytes thirdBytes = wire(third);
    // The cut at 16 falls after the third packet's 12 header bytes and 4 of its 20 data bytes, so
    // a partly received payload must survive until the next chunk.
    const Bytes chunk = concat({wire(empty), wire(full), oversizedHeader,
                                Bytes(thirdBytes.begin(), thirdBytes.begin() + 16)});
    feedInChunks(*nsp, chunk, {});
    auto received = drain(*nsp);
    ASSERT_EQ(2u, received.size());
    expectSame(empty, received[0]);
    expectSame(full, received[1]);
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "NspProtocol: received packet has invalid data size in header, ignoring 1045 bytes."));
    // Rejecting a header also resets the layer below, once.
    EXPECT_EQ(1, lower->resets);
    feedInChunks(*nsp, Bytes(thirdBytes.begin() + 16, thirdBytes.end()), {});
    received = drain(*nsp);
    ASSERT_EQ(1u, received.size());
    expectSame(third, received[0]);

    // With the queue empty, the caller's packet must be left as it was.
    NspPacket untouched = makePacket(9, 9, 9, 9);
    EXPECT_FALSE(nsp->getReceivedPacket(untouched));
    expectSame(makePacket(9, 9, 9, 9), untouched);
    EXPECT_FALSE(nsp->hasReceivedPackets());
}

TEST(NspProtocol, DropsItsOwnEchoes) {
    LogCapture log;
    struct Case {
        uint8_t origin;
        uint8_t flags;
        bool queued;
    };
    // The outcomes follow the two low flag bits compared with the origin as a whole: 0x05 has low
    // bits 1 and is dropped for origin 1, while 0x03 has low bits 3 and is kept although it
    // contains bit 0x01. With origin 0, 0x0C is dropped because both low bits are clear.
    const Case cases[] = {
        {NSP_FLAG_PC, 0x01, false},
        {NSP_FLAG_PC, 0x05, false},
        {NSP_FLAG_PC, 0x09, false},
        {NSP_FLAG_PC, 0x03, true},
        {NSP_FLAG_PC, 0x02, true},
        {0, 0x00, false},
        {0, 0x0C, false},
        {0, 0x01, true},
        {0, 0x02, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "origin " << int(c.origin) << " flags " << int(c.flags));
        NspProtocol nsp;
        nsp.setOriginFlag(c.origin);
        feedInChunks(nsp, wire(makePacket(1, 0, c.flags, 0)), {});
        EXPECT_EQ(c.queued, nsp.hasReceivedPackets());
    }
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "NspProtocol: Packet is from us, ignoring"));
}

TEST(NspProtocol, StampsNumbersAndAnswersRequests) {
    auto nsp = std::make_shared<NspProtocol>();
    NspPacket packet = makePacket(3, 1, 0, 4);
    {
        LogCapture log;
        EXPECT_EQ(-1, nsp->transmitPacket(&packet, true));
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "NSP: missing lower layer"));
        EXPECT_EQ(0x0456, packet.packetNumber);  // neither stamped nor counted
    }

    auto lower = std::make_shared<RecordingLayer>();
    Stack stack({lower, nsp});
    ProtocolPacket bytes;
    // A plain ProtocolPacket that is not an NspPacket is refused.
    EXPECT_EQ(-1, nsp->transmitPacket(&bytes));
    nsp->setConnectionId(77);
    // Numbering starts at 0 here, which shows that the failed send above used up no number.
    for (uint16_t expected : {0, 1}) {
        ASSERT_EQ(0, nsp->transmitPacket(&packet, true));
        EXPECT_EQ(expected, packet.packetNumber);
    }
    // Without numbering the packet keeps the number it already holds, and the counter does not
    // move.
    ASSERT_EQ(0, nsp->transmitPacket(&packet, false));
    EXPECT_EQ(1, packet.packetNumber);
    ASSERT_EQ(3u, lower->sent.size());
    EXPECT_EQ(wire(packet), lower->sent[2]);
    EXPECT_EQ(77, packet.connectionId);
    // Numbers 0 and 1 are taken, so pass i sends number i and the loop ends at 65535; the next
    // send wraps to 0.
    for (int i = 2; i < 65536; ++i) nsp->transmitPacket(&packet, true);
    EXPECT_EQ(65535, packet.packetNumber);
    nsp->transmitPacket(&packet, true);
    EXPECT_EQ(0, packet.packetNumber);

    // Replies carry the request's id, sub-id and number, and this layer's connection id.
    lower->sent.clear();
    NspPacket request = makePacket(18, 2, 0x26, 10);
    request.packetNumber = 0x0BCD;
    ASSERT_EQ(0, nsp->transmitAckFor(&request));
    ASSERT_EQ(0, nsp->transmitErrorFor(&request, NSP_ERROR_FLAG_NOT_SUPPORTED));
    nsp->setOriginFlag(0);
    ASSERT_EQ(0, nsp->transmitAckFor(&request));
    ASSERT_EQ(3u, lower->sent.size());
    // From request flags 0x26, replies keep 0x20, lose 0x04 and 0x02, and gain 0x01; an
    // acknowledgement adds 0x08. That gives 0x29 for an ack and 0x21 for an error. The third reply
    // still has 0x01 although the origin flag was set to 0 before it.
    const uint8_t expectedFlags[] = {0x29, 0x21, 0x29};
    const uint8_t expectedErrors[] = {0, 0x02, 0};
    for (size_t i = 0; i < 3; ++i) {
        NspHeader reply;
        ASSERT_EQ(kNspHeaderSize, lower->sent[i].size());
        reply.readFrom(lower->sent[i].data());
        EXPECT_EQ(18, reply.id);
        EXPECT_EQ(2, reply.subId);
        EXPECT_EQ(expectedFlags[i], reply.flags);
        EXPECT_EQ(expectedErrors[i], reply.errorFlags);
        EXPECT_EQ(0x0BCD, reply.packetNumber);
        EXPECT_EQ(77, reply.connectionId);
        EXPECT_EQ(0u, reply.dataSize);
    }

    NspPacket tooLarge = makePacket(1, 1, 0, 0);
    // The size is raised after building, and the send must fail before anything reaches the lower
    // layer, so the count stays at 3.
    tooLarge.dataSize = 1045;
    EXPECT_EQ(-1, nsp->transmitPacket(&tooLarge, true));
    EXPECT_EQ(3u, lower->sent.size());
}

TEST(NspProtocol, DumpsHeadersWithTheirNames) {
    LogCapture log;
    // The error flags are not set here, so the 0x00 expected in the dump relies on the header's
    // default values.
    NspHeader header;
    header.id = NSP_MSG_ID_FILE;
    header.subId = NSP_MSG_SUBID_FILE_CLOSE;
    header.flags = 0x29;
    NspProtocol::debugHeader(header);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE,
                                "Flags: 0x29 ( NSP_FLAG_ACK NSP_FLAG_PC NSP_FLAG_DATA_CONTINUE )"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, "Errorflags: 0x00 ( NONE )"));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_TRACE, "Id: 0x10, subId: 0x05 (NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_CLOSE)"));
    // The sub-id stays at FILE_CLOSE. Sub-id names are looked up per message id, so under LOG it
    // is unknown while the id is still named; an unknown id gives a single UNKNOWN! for the pair.
    header.id = NSP_MSG_ID_LOG;
    NspProtocol::debugHeader(header);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, "(NSP_MSG_ID_LOG, UNKNOWN)"));
    header.id = 12;
    NspProtocol::debugHeader(header);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, "(UNKNOWN!)"));
}
