/*
 * Checks the framing layers by placing each between two recording layers and comparing bytes. Data
 * sent through the middle layer shows up framed in the bottom recorder, and wire bytes fed into it
 * show up as packets in the top recorder. Frames are written out by hand or built by a separate
 * helper, so a mistake shared by a layer's sending and receiving halves would still be noticed.
 * The last test stacks three of the layers and cuts the wire bytes at each inner position, since a
 * receiver has to keep its state between chunks.
 */
#include "legacy/parley/base/ParleyTestSupport.h"

#include "core/common/AssertException.h"
#include "legacy/parley/frames/BleFrameProtocol.h"
#include "legacy/parley/frames/CRC32Protocol.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/frames/FixedFrameProtocol.h"
#include "legacy/parley/frames/SerialFrameProtocol.h"
#include "legacy/parley/frames/UsbFrameProtocol.h"

#include <gtest/gtest.h>

using namespace Parley;
using namespace parleytest;

namespace {

// The query request of twelve bytes used by the worked examples.
const Bytes kQuery{0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The step of 7 is odd, so values repeat only after 256 bytes; in a 100-byte packet no two bytes
// are equal, and swapped or shifted parts cannot pass for the right ones.
Bytes sequence(size_t length, uint8_t seed = 0) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// One UsbFrame frame built from the documented layout.
Bytes usbFrame(uint8_t marker, unsigned field, const Bytes& data, uint8_t length = 0xFF) {
    Bytes header{marker, length == 0xFF ? static_cast<uint8_t>(data.size()) : length,
                 static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8)};
    // The first CRC covers the four header bytes, and the second continues from its value over the
    // data, so the two stored header CRC bytes are not part of the second calculation. Both go out
    // low byte first.
    const uint16_t headerCrc = crc16(0xFFFF, header.data(), 4);
    const uint16_t frameCrc = crc16(headerCrc, data.data(), static_cast<unsigned>(data.size()));
    header.push_back(static_cast<uint8_t>(headerCrc));
    header.push_back(static_cast<uint8_t>(headerCrc >> 8));
    header.insert(header.end(), data.begin(), data.end());
    header.push_back(static_cast<uint8_t>(frameCrc));
    header.push_back(static_cast<uint8_t>(frameCrc >> 8));
    return header;
}

// Member order matters here. The recorders and layer are initialised before stack, which links
// them, and layer copies the pointer before stack's initialiser moves it away. On destruction
// stack goes first, cutting the links while the other members still hold the layers.
struct Chain {
    std::shared_ptr<RecordingLayer> bottom = std::make_shared<RecordingLayer>();
    std::shared_ptr<ProtocolBase> layer;
    std::shared_ptr<RecordingLayer> top = std::make_shared<RecordingLayer>();
    Stack stack;
    explicit Chain(std::shared_ptr<ProtocolBase> middle)
        : layer(middle), stack({bottom, std::move(middle), top}) {}
    int send(const Bytes& data) {
        ProtocolPacket packet(data.data(), static_cast<uint32_t>(data.size()));
        return layer->transmitPacket(&packet);
    }
    void receive(const Bytes& data) { feedInChunks(*layer, data, {}); }
};

}  // namespace

TEST(UsbFrame, WorkedExamplesGoOutByteForByte) {
    Chain chain(UsbFrameProtocol::create());
    ASSERT_EQ(0, chain.send(kQuery));
    ASSERT_EQ(1u, chain.bottom->sent.size());
    // The first frame's field holds the number of frames, here 01 00 for one, after the marker and
    // the length 0C for twelve bytes.
    EXPECT_EQ(concat({{0x5D, 0x0C, 0x01, 0x00, 0x2D, 0x8E}, kQuery, {0xBD, 0xF9}}),
              chain.bottom->sent[0]);

    chain.bottom->sent.clear();
    // A frame takes at most 54 data bytes, so 100 become 54 and 46. The first frame (5D) carries
    // the count 2, the further one (5E) its own number, 1.
    const Bytes hundred = sequence(100);
    ASSERT_EQ(0, chain.send(hundred));
    ASSERT_EQ(2u, chain.bottom->sent.size());
    EXPECT_EQ(usbFrame(0x5D, 2, Bytes(hundred.begin(), hundred.begin() + 54)),
              chain.bottom->sent[0]);
    EXPECT_EQ(usbFrame(0x5E, 1, Bytes(hundred.begin() + 54, hundred.end())), chain.bottom->sent[1]);

    chain.bottom->sent.clear();
    // 1056 is 19 times 54 plus 30, which gives 20 frames: the first announces 20, and the others
    // are numbered 1 to 19, the last one holding 30 bytes.
    const Bytes nsp = sequence(1056);
    ASSERT_EQ(0, chain.send(nsp));
    ASSERT_EQ(20u, chain.bottom->sent.size());
    EXPECT_EQ((Bytes{0x5D, 54, 20, 0}),
              Bytes(chain.bottom->sent[0].begin(), chain.bottom->sent[0].begin() + 4));
    for (unsigned i = 1; i < 20; ++i) {
        const Bytes& frame = chain.bottom->sent[i];
        EXPECT_EQ(0x5E, frame[0]);
        EXPECT_EQ(i < 19 ? 54u : 30u, frame[1]);
        EXPECT_EQ(i, frame[2] | (frame[3] << 8u));
    }
    // Back through a receiver: the same packet, once.
    Chain receiver(UsbFrameProtocol::create());
    receiver.receive(chain.bottom->sentBytes());
    ASSERT_EQ(1u, receiver.top->received.size());
    EXPECT_EQ(nsp, receiver.top->received[0]);

    chain.bottom->sent.clear();
    // An empty packet succeeds without putting a frame on the wire.
    EXPECT_EQ(0, chain.send({}));
    EXPECT_TRUE(chain.bottom->sent.empty());
    chain.bottom->sendResult = -1;
    // The first failure from below ends the packet: one frame is tried, the other 19 are not, and
    // the result is passed back.
    EXPECT_EQ(-1, chain.send(nsp));
    EXPECT_EQ(1u, chain.bottom->sent.size());
}

TEST(UsbFrame, DamagedFramesDropTheWholePacket) {
    LogCapture log;
    const Bytes data = sequence(100);
    const Bytes first = usbFrame(0x5D, 2, Bytes(data.begin(), data.begin() + 54));
    const Bytes second = usbFrame(0x5E, 1, Bytes(data.begin() + 54, data.end()));
    Bytes badHeader = first;
    // Byte 4 is the low byte of the header CRC, so the marker, length and count stay readable and
    // only the check fails.
    badHeader[4] ^= 1;
    Bytes badData = second;
    // Six header bytes come first, so byte 10 is the fifth data byte; the header is still accepted
    // and only the frame CRC fails.
    badData[10] ^= 1;

    struct Case {
        const char* name;
        Bytes stream;
        size_t delivered;
        const char* debugText;
    };
    // The garbage holds a 5E on purpose: a further-frame marker before any packet has begun must
    // not swallow the first frame behind it. In the duplicate case three frames arrive for a count
    // of three, but slot 2 was never filled. A null debugText means the log is not checked.
    const Case cases[] = {
        {"garbage between frames", concat({{0x11, 0x5E, 0x22}, first, {0x33, 0x44}, second}), 1,
         nullptr},
        {"bad header CRC, next first frame tried", concat({badHeader, first, second}), 1,
         "UsbFrameProtocol: header checksum mismatch"},
        {"bad frame CRC", concat({first, badData, second}), 0, "frame checksum mismatch"},
        {"number equal to the count", concat({first, usbFrame(0x5E, 2, {1})}), 0,
         "UsbFrameProtocol: header packet num invalid 02 > 02"},
        {"number 0 would overwrite the first frame",
         concat({first, usbFrame(0x5E, 0, {1}), second}), 0,
         "UsbFrameProtocol: header packet num invalid 00 > 02"},
        {"a first frame announcing no frames", concat({usbFrame(0x5D, 0, {1}), first, second}), 1,
         "UsbFrameProtocol: header frame count invalid"},
        {"a frame that came twice leaves a gap",
         concat({usbFrame(0x5D, 3, {1}), usbFrame(0x5E, 1, {2}), usbFrame(0x5E, 1, {2})}), 0,
         "UsbFrameProtocol: subframe data is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured messages would otherwise carry over, and a text logged by one case could
        // satisfy the next.
        LogCapture::clear();
        Chain chain(UsbFrameProtocol::create());
        chain.receive(c.stream);
        ASSERT_EQ(c.delivered, chain.top->received.size());
        if (c.delivered) {
            EXPECT_EQ(data, chain.top->received[0]);
        }
        if (c.debugText) {
            // The gap is reported as an error, while the header and checksum faults are logged at
            // debug level.
            const LogLevel level = std::string(c.debugText).find("missing") != std::string::npos
                                       ? LOG_LEVEL_ERROR
                                       : LOG_LEVEL_DEBUG;
            EXPECT_TRUE(LogCapture::has(level, c.debugText));
        }
    }
}

TEST(UsbFrame, ANewFirstFrameAbandonsAPartialPacket) {
    // Without the restart the second packet's further frame would complete the first packet.
    const Bytes a = sequence(100, 1), b = sequence(100, 2);
    Chain chain(UsbFrameProtocol::create());
    chain.receive(concat({usbFrame(0x5D, 2, Bytes(a.begin(), a.begin() + 54)),
                          usbFrame(0x5D, 2, Bytes(b.begin(), b.begin() + 54)),
                          usbFrame(0x5E, 1, Bytes(b.begin() + 54, b.end()))}));
    ASSERT_EQ(1u, chain.top->received.size());
    EXPECT_EQ(b, chain.top->received[0]);
}

TEST(UsbFrame, FramesWithoutDataGoStraightToTheirTrailer) {
    Chain chain(UsbFrameProtocol::create());
    // A first frame with length 0 still fills its slot. The packet is complete with the second
    // frame and consists of that frame's two bytes.
    chain.receive(concat({usbFrame(0x5D, 2, {}), usbFrame(0x5E, 1, {9, 8})}));
    ASSERT_EQ(1u, chain.top->received.size());
    EXPECT_EQ((Bytes{9, 8}), chain.top->received[0]);

    // resetReceive forgets a partial packet and travels down.
    chain.receive(usbFrame(0x5D, 2, {1}));
    chain.layer->resetReceive();
    EXPECT_EQ(1, chain.bottom->resets);
    // Had the partial packet survived the reset, this frame would complete it as 1, 2 and the
    // count would rise to two.
    chain.receive(usbFrame(0x5E, 1, {2}));
    EXPECT_EQ(1u, chain.top->received.size());
}

TEST(UsbFrame, SlotsOfAnEarlierPacketDoNotFillALaterOne) {
    // Packet A fills slots 0 and 2 of 3 and is abandoned; B fills 0 and 1 twice. Were A's
    // third slot kept, B would go up with A's bytes in it.
    LogCapture log;
    Chain chain(UsbFrameProtocol::create());
    chain.receive(concat({usbFrame(0x5D, 3, {1}), usbFrame(0x5E, 2, {3}), usbFrame(0x5D, 3, {4}),
                          usbFrame(0x5E, 1, {5}), usbFrame(0x5E, 1, {5})}));
    EXPECT_TRUE(chain.top->received.empty());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "UsbFrameProtocol: subframe data is missing"));

    // A later packet of three frames in any order goes up whole.
    chain.receive(concat({usbFrame(0x5D, 3, {6}), usbFrame(0x5E, 2, {8}), usbFrame(0x5E, 1, {7})}));
    ASSERT_EQ(1u, chain.top->received.size());
    // The frames came as numbers 0, 2, 1 with the data 6, 8, 7; the packet is put together by
    // number, not by arrival.
    EXPECT_EQ((Bytes{6, 7, 8}), chain.top->received[0]);
}

TEST(UsbFrame, FirstFramesAnnouncingManyFramesCostOnlyWhatTheyFill) {
    // 100,000 first frames, each announcing 65,535 frames and filling one slot, with a frame
    // numbered 65,534 among them; then a packet of two frames.
    auto protocol = std::make_shared<UsbFrameProtocol>(64);
    Chain chain(protocol);
    constexpr unsigned kHeaders = 100000;
    Bytes stream;
    for (unsigned i = 0; i < kHeaders; ++i) {
        const Bytes frame = usbFrame(0x5D, 0xFFFF, {static_cast<uint8_t>(i)});
        stream.insert(stream.end(), frame.begin(), frame.end());
        // Halfway through, one frame uses number 65,534, the highest that a count of 65,535
        // allows. This forces the slots to grow to their full number once, after which the
        // remaining first frames must still be cheap.
        if (i == kHeaders / 2) {
            const Bytes last = usbFrame(0x5E, 0xFFFE, {1});
            stream.insert(stream.end(), last.begin(), last.end());
        }
    }
    const Bytes data = sequence(100);
    const Bytes packet = concat({usbFrame(0x5D, 2, Bytes(data.begin(), data.begin() + 54)),
                                 usbFrame(0x5E, 1, Bytes(data.begin() + 54, data.end()))});
    stream.insert(stream.end(), packet.begin(), packet.end());
    chain.receive(stream);
    ASSERT_EQ(1u, chain.top->received.size());
    EXPECT_EQ(data, chain.top->received[0]);
    // Each header empties the one slot before it (and once the second); the slots up to
    // 65,535 are made once, when the frame that needs them comes.
    EXPECT_LE(protocol->slotsTouched(), 2u * kHeaders + 0x10000u);
}

TEST(FixedFrame, FramesStandAlone) {
    LogCapture log;
    Chain chain(FixedFrameProtocol::create());
    ASSERT_EQ(0, chain.send(kQuery));
    ASSERT_EQ(1u, chain.bottom->sent.size());
    const Bytes frame = concat({{0x7A, 0x0C}, kQuery, {0x8B, 0xE4}});
    EXPECT_EQ(frame, chain.bottom->sent[0]);
    chain.bottom->sent.clear();
    chain.bottom->sendResult = -1;  // not examined
    // 130 bytes split into 60, 60 and 10. These frames carry no count or number, so each goes up
    // as a packet of its own and the receiver does not join them again.
    EXPECT_EQ(0, chain.send(sequence(130)));
    EXPECT_EQ(3u, chain.bottom->sent.size());
    EXPECT_EQ(60u, chain.bottom->sent[0][1]);
    EXPECT_EQ(10u, chain.bottom->sent[2][1]);

    Bytes bad = frame;
    // Two header bytes come first, so this damages the fourth data byte and leaves the length
    // intact.
    bad[5] ^= 0xFF;
    // Of this stream only the two good frames go up: the stray 01 is skipped, the damaged frame is
    // dropped, and the frame of length 0 delivers nothing. The last good frame shows that the
    // receiver finds its place again after each of them.
    chain.receive(concat({{0x01}, frame, bad, {0x7A, 0x00, 0xFF, 0xFF}, frame}));
    EXPECT_EQ((std::vector<Bytes>{kQuery, kQuery}), chain.top->received);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "FixedFrameProtocol: invalid checksum received"));

    // Without a layer above the frame is dropped quietly.
    FixedFrameProtocol alone(64);
    feedInChunks(alone, frame, {});
    EXPECT_FALSE(LogCapture::has(LOG_LEVEL_ERROR, "missing upper layer"));
}

TEST(SerialFrame, StuffsAndUnstuffs) {
    LogCapture log;
    Chain chain(SerialFrameProtocol::create());
    ASSERT_EQ(0, chain.send({0x01, 0x7E, 0x7D, 0x02}));
    // 7E marks the frame's ends and 7D escapes, so neither may appear in the data. Each is sent as
    // 7D followed by the byte XOR 20: 7E becomes 7D 5E and 7D becomes 7D 5D.
    EXPECT_EQ((Bytes{0x7E, 0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x02, 0x7E}), chain.bottom->sent[0]);
    EXPECT_EQ(-1, chain.send({}));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "SerialFrame: empty packet"));
    chain.bottom->sendResult = 3;
    // The unexpected result 3 is logged and turned into -1, so the caller does not see the lower
    // layer's own value.
    EXPECT_EQ(-1, chain.send({1}));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "SerialFrame: lower layer returned 3"));

    // A frame without opening flag is taken; 7E 7E gives no empty frame; 7D 7E discards.
    chain.receive({0x05, 0x7D, 0x5E, 0x7E, 0x7E, 0x7E, 0x06, 0x7D, 0x7E, 0x07, 0x7E});
    // 05 7D 5E 7E ends the first packet as 05 7E. The 06 is lost with the broken escape, but the
    // flag that broke it also ends the discarded frame, so 07 is received normally.
    EXPECT_EQ((std::vector<Bytes>{{0x05, 0x7E}, {0x07}}), chain.top->received);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO, "SerialFrame: Discarding incomplete packet"));
    ProtocolPacket empty;
    EXPECT_EQ(-1, chain.layer->receivePacket(&empty));
}

TEST(BleFrame, ChunksOfAtMostTwentyBytes) {
    Chain chain(BleFrameProtocol::create());
    ASSERT_EQ(0, chain.send(sequence(41)));
    ASSERT_EQ(3u, chain.bottom->sent.size());
    EXPECT_EQ(20u, chain.bottom->sent[0].size());
    EXPECT_EQ(20u, chain.bottom->sent[1].size());
    EXPECT_EQ(1u, chain.bottom->sent[2].size());
    // The chunks hold nothing but the data: joined together, 20, 20 and 1 bytes equal the input.
    // Nothing marks where a packet ends, so the layer above has to find the boundaries.
    EXPECT_EQ(sequence(41), chain.bottom->sentBytes());
    chain.receive({1, 2, 3});
    EXPECT_EQ((std::vector<Bytes>{{1, 2, 3}}), chain.top->received);
    chain.layer->resetReceive();
    EXPECT_EQ(1, chain.bottom->resets);

    // A size of 1024 gets through construction; the assertion comes with the first send, even of a
    // single byte.
    Chain oversized(std::make_shared<BleFrameProtocol>(1024));
    EXPECT_THROW(oversized.send({1}), AssertException);
}

TEST(CRC32Protocol, AppendsAndChecksItsCrc) {
    LogCapture log;
    Chain chain(CRC32Protocol::create());
    ASSERT_EQ(0, chain.send(kQuery));
    EXPECT_EQ(concat({kQuery, {0x2B, 0x0D, 0xFC, 0x9D}}), chain.bottom->sent[0]);
    EXPECT_EQ(-1, chain.send({}));

    chain.receive(chain.bottom->sent[0]);
    EXPECT_EQ((std::vector<Bytes>{kQuery}), chain.top->received);
    // The CRC alone takes four bytes, so a packet of four has no room for data and is refused with
    // -1.
    ProtocolPacket four(kQuery.data(), 4);
    EXPECT_EQ(-1, chain.layer->receivePacket(&four));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "CRC32Protocol: too short packet"));
    Bytes bad = chain.bottom->sent[0];
    bad[0] ^= 1;
    ProtocolPacket badPacket(bad.data(), static_cast<uint32_t>(bad.size()));
    // A wrong CRC is dropped but answered with 0, unlike the short packet above; only the
    // unchanged count in the top recorder shows that nothing was delivered.
    EXPECT_EQ(0, chain.layer->receivePacket(&badPacket));
    EXPECT_EQ(1u, chain.top->received.size());
}

TEST(FrameChain, Crc32ThenSerialFrameThenBleFrame) {
    auto ble = BleFrameProtocol::create();
    auto serial = SerialFrameProtocol::create();
    auto crc = CRC32Protocol::create();
    auto bottom = std::make_shared<RecordingLayer>();
    auto top = std::make_shared<RecordingLayer>();
    // These two keep a name because the test enters the stack from both sides: it sends through
    // the CRC layer and feeds wire bytes into the BLE layer.
    std::shared_ptr<ProtocolBase> crcLayer(std::move(crc)), bleLayer(std::move(ble));
    Stack stack(
        {bottom, bleLayer, std::shared_ptr<ProtocolBase>(std::move(serial)), crcLayer, top});
    ProtocolPacket packet(kQuery.data(), 12);
    ASSERT_EQ(0, crcLayer->transmitPacket(&packet));
    ASSERT_EQ(1u, bottom->sent.size());
    // Twelve data bytes, four of CRC and two flags make 18. None of the bytes between the flags
    // needs an escape, and 18 fits one BLE chunk of 20, so a single packet reaches the bottom.
    EXPECT_EQ(concat({{0x7E}, kQuery, {0x2B, 0x0D, 0xFC, 0x9D, 0x7E}}), bottom->sent[0]);

    // Upwards, the 18 bytes in any two chunks give the query again.
    const Bytes wire = bottom->sent[0];
    for (size_t cut = 1; cut < wire.size(); ++cut) {
        feedInChunks(*bleLayer, wire, {cut});
    }
    // Cuts at 1 to 17 make 17 passes over the same stack, and each must give exactly one packet.
    // State left over from one pass would spoil the next.
    EXPECT_EQ(wire.size() - 1, top->received.size());
    for (const Bytes& received : top->received) EXPECT_EQ(kQuery, received);
}
