/*
 * Checks the parts that the layers share: the packet buffer, the checksums, the port descriptions,
 * the port base class, the linking of layers and the factory that creates them by name or type.
 * Most expected values are written out as literals, so they pin sizes, return codes and texts
 * exactly. The port tests use the in-memory port with a recording layer above it, and follow bytes
 * down through transmitPacket and up through poll. The factory test registers its protocols before
 * looking them up.
 */
#include "legacy/parley/base/ParleyTestSupport.h"

#include "legacy/parley/protocols/AcwProtocol.h"
#include "legacy/parley/frames/BleFrameProtocol.h"
#include "legacy/parley/frames/CRC32Protocol.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "legacy/parley/frames/FixedFrameProtocol.h"
#include "legacy/parley/ports/NetworkPortInfo.h"
#include "legacy/parley/protocols/NspProtocol.h"
#include "legacy/parley/base/ProtocolFactory.h"
#include "legacy/parley/frames/SerialFrameProtocol.h"
#include "legacy/parley/ports/SerialPortInfo.h"
#include "legacy/parley/frames/UsbFrameProtocol.h"
#include "legacy/parley/usb/UsbPortInfo.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

using namespace Parley;
using namespace parleytest;

TEST(ProtocolPacket, SizeIsTheCapacityAndGrowsByDoubling) {
    ProtocolPacket packet(16);
    EXPECT_EQ(16u, packet.getSize());
    EXPECT_EQ(0u, packet.getDataAvailable());
    EXPECT_FALSE(packet.hasData());
    for (uint8_t b : {1, 2, 3}) packet.put(b);
    EXPECT_EQ(3u, packet.getDataAvailable());
    EXPECT_EQ(13u, packet.getSpaceAvailable());

    ProtocolPacket empty;
    // A packet without capacity grows to 1, then 2, then 4, so three bytes leave a capacity of 4.
    empty.put(7);
    EXPECT_EQ(1u, empty.getSize());
    empty.put(8);
    empty.put(9);
    EXPECT_EQ(4u, empty.getSize());
    // ensureSize never shrinks: asking for 3 keeps 4. Asking for more gives exactly that amount,
    // so 10 yields 10 and not the next doubling, and the stored bytes survive the move.
    empty.ensureSize(3);
    EXPECT_EQ(4u, empty.getSize());
    empty.ensureSize(10);
    EXPECT_EQ(10u, empty.getSize());
    EXPECT_EQ((Bytes{7, 8, 9}), packetBytes(empty));
    // reset drops the data but keeps the capacity for reuse.
    empty.reset();
    EXPECT_EQ(10u, empty.getSize());
    EXPECT_FALSE(empty.hasData());
}

TEST(ProtocolPacket, ReadingStopsAtTheData) {
    const Bytes data{1, 2, 3, 4};
    ProtocolPacket packet(data.data(), 4);
    EXPECT_EQ(1, packet.peek());
    EXPECT_EQ(1, packet.get());
    uint8_t buffer[8] = {};
    // Eight bytes are asked for, but one of the four has been read already, so three are copied.
    EXPECT_EQ(3u, packet.getData(buffer, 8));
    EXPECT_EQ(4, buffer[2]);
    // Offsets count from the read position, which is now at the end, so even offset 0 has no byte.
    // After resetRead, offset 3 is the last valid one.
    EXPECT_EQ(nullptr, packet.getDataPtr(0));
    packet.resetRead();
    EXPECT_EQ(4, *packet.getDataPtr(3));
    EXPECT_EQ(nullptr, packet.getDataPtr(4));
    // The largest offset catches a bounds check that adds 1 to it: the sum would wrap to 0 and
    // pass.
    EXPECT_EQ(nullptr, packet.getDataPtr(0xFFFFFFFFu));

    // A fully read packet is still appended whole and left at its end.
    ProtocolPacket target;
    packet.getData(buffer, 8);
    target.append(packet);
    EXPECT_EQ(data, packetBytes(target));
    EXPECT_FALSE(packet.hasData());
}

TEST(ProtocolPacket, DumpMarksTheHeader) {
    const Bytes data{1, 2, 3};
    ProtocolPacket packet(data.data(), 3);
    // The argument is the number of leading bytes put into brackets of their own; with 0 there are
    // no brackets, and an empty packet with a header length still shows an empty pair.
    EXPECT_EQ("[0x01 0x02] [0x03]", packet.dumpPacket(2));
    EXPECT_EQ("0x01 0x02 0x03", packet.dumpPacket(0));
    EXPECT_EQ("[]", ProtocolPacket().dumpPacket(4));
    EXPECT_EQ("", ProtocolPacket().dumpPacket(0));
}

TEST(Checksums, XorAndCrcs) {
    const Bytes a{1, 2, 3}, b{1, 2};
    // 1 XOR 2 XOR 3 is 0. The overload with a start value continues from it: 11 XOR 1 XOR 2 is 12
    // in hex, and with no bytes the start value comes back without the null pointer being read.
    EXPECT_EQ(0x00, xorChecksum(a.data(), 3));
    EXPECT_EQ(0x12, xorChecksum(0x11, b.data(), 2));
    EXPECT_EQ(0x5A, xorChecksum(0x5A, nullptr, 0));
    const std::string check = "123456789";
    const auto* digits = reinterpret_cast<const uint8_t*>(check.data());
    // 29B1 and CBF43926 are the well-known check values of CRC-16 with start value FFFF and of
    // CRC-32 for the digits 1 to 9.
    EXPECT_EQ(0x29B1, crc16(0xFFFF, digits, 9));
    EXPECT_EQ(0xCBF43926u, crc32(0, digits, 9));
    // Continuing the register over a split gives the same value.
    EXPECT_EQ(crc32(0, digits, 9), crc32(crc32(0, digits, 4), digits + 4, 5));
}

TEST(PortInfo, CompareCopyAndMatchTrees) {
    SerialPortInfo serialA("/dev/ttyUSB0", "first"), serialB("/dev/ttyUSB0", "second");
    EXPECT_TRUE(serialA == serialB);
    // Assignment takes over the path but leaves the target's description, which is why "second"
    // remains below. Comparison ignores the description as well.
    serialB = SerialPortInfo("/dev/ttyUSB1", "third");
    EXPECT_EQ("/dev/ttyUSB1", serialB.mDevicePath);
    EXPECT_EQ("second", serialB.mDescription);

    UsbPortInfo usbA, usbB;
    usbA.mVendorId = usbB.mVendorId = 26;
    usbA.mProductId = usbB.mProductId = 48879;
    EXPECT_TRUE(usbA == usbB);
    // Vendor and product alone do not make two USB descriptions equal; the bus location tells two
    // identical devices apart.
    usbB.mBusLocation = 7;
    EXPECT_FALSE(usbA == usbB);
    EXPECT_FALSE(usbA == serialA);
    boost::property_tree::ptree usbTree;
    usbA.createMatchTree(usbTree);
    // Match trees hold the ids as text with four lower-case hex digits, so 26 becomes 0x001a.
    // Rules are compared with this text and have to use the same form.
    EXPECT_EQ("0x001a", usbTree.get<std::string>("vid"));
    EXPECT_EQ("0xbeef", usbTree.get<std::string>("pid"));

    NetworkPortInfo server(true, "127.0.0.1", 70000), client(false, "127.0.0.1", 70000);
    EXPECT_EQ(PORT_TYPE_NETWORK_SERVER, server.getPortType());
    // The port is kept in 16 bits, so 70000 is stored as 70000 minus 65536, which is 4464.
    EXPECT_EQ(static_cast<uint16_t>(70000), server.mPort);
    EXPECT_FALSE(server == client);
    boost::property_tree::ptree networkTree, serialTree;
    server.createMatchTree(networkTree);
    serialA.createMatchTree(serialTree);
    EXPECT_EQ("network_server", networkTree.get<std::string>("type"));
    EXPECT_EQ("serial", serialTree.get<std::string>("type"));
    EXPECT_EQ("first", serialTree.get<std::string>("description"));

    EXPECT_STREQ("PORT_TYPE_USB_HID", portTypeToString(PORT_TYPE_USB_HID));
    EXPECT_STREQ("PORT_TYPE_BLE", portTypeToString(8));
    EXPECT_STREQ("unknown", portTypeToString(9));
}

TEST(PortInfo, UsbReferenceIsRetainedOnCopyAndReleasedWithTheDescription) {
    // The callbacks below capture nothing, so they can reach the counters only because these are
    // static. Static values also outlast the test body, hence the reset on the next line.
    static int retains, releases;
    retains = releases = 0;
    {
        UsbPortInfo source, target;
        source.mDeviceReference = &retains;
        source.mRetain = [](void*, void*) { ++retains; };
        source.mRelease = [](void*, void*) { ++releases; };
        target = source;
        EXPECT_TRUE(target == source);
        EXPECT_EQ(1, retains);
    }
    // The source was given its reference directly, without a retain, and still releases it. With
    // the one retain for the copy, both descriptions release once at the end of the block.
    EXPECT_EQ(2, releases);
}

TEST(PortBase, TransmitsWholePacketsAndHandsChunksUp) {
    LogCapture log;
    auto port = std::make_shared<MemoryPort>();
    const Bytes data{1, 2, 3};
    ProtocolPacket packet(data.data(), 3);
    // Moves the read position past the first byte; the port must still write all three.
    packet.get();
    EXPECT_EQ(0, port->transmitPacket(&packet));
    ProtocolPacket empty;
    // An empty packet counts as sent but causes no write, so the list below holds one entry.
    EXPECT_EQ(0, port->transmitPacket(&empty));
    ASSERT_EQ(1u, port->writes.size());
    EXPECT_EQ(data, port->writes[0]);
    port->failWrite = true;
    EXPECT_EQ(-1, port->transmitPacket(&packet));

    EXPECT_EQ(-1, port->receivePacket(&packet));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "PORTBASE: missing upper layer"));

    // poll hands every chunk up until the port has nothing more.
    auto top = std::make_shared<RecordingLayer>();
    Stack stack({port, top});
    port->feed({1, 2});
    port->feed({3});
    EXPECT_TRUE(port->poll());
    EXPECT_EQ((std::vector<Bytes>{{1, 2}, {3}}), top->received);
    port->feed({4});
    port->setFailRead(true);
    // The failed read ends poll with false before the waiting chunk is taken, so the layer above
    // still has its two packets.
    EXPECT_FALSE(port->poll());
    EXPECT_EQ(2u, top->received.size());
}

TEST(IPort, DeleteProtocolsCutsEveryLinkUpToTheTop) {
    auto port = std::make_shared<MemoryPort>();
    port->deleteProtocols();  // nothing above: nothing to do
    EXPECT_EQ(nullptr, port->getUpperLayer());

    auto a = std::make_shared<RecordingLayer>();
    auto b = std::make_shared<RecordingLayer>();
    auto above = std::make_shared<RecordingLayer>();
    link({port, a, b});
    // This link goes one way, as above is not told of b. deleteProtocols leaves it in place, and
    // with no Stack in this test it is cut by hand at the end.
    b->setUpperLayer(above);
    port->deleteProtocols();
    EXPECT_EQ(nullptr, port->getUpperLayer());
    EXPECT_EQ(nullptr, a->getUpperLayer());
    EXPECT_EQ(nullptr, a->getLowerLayer());
    EXPECT_EQ(nullptr, b->getLowerLayer());
    EXPECT_EQ(above, b->getUpperLayer());
    b->setUpperLayer(nullptr);
}

TEST(ProtocolFactory, CreatesLayersByTheirExactNames) {
    // Constructing the temporary is enough to register the protocol; the entry stays in the
    // factory after the temporary is gone.
    ProtocolAdder<BleFrameProtocol>();
    ProtocolAdder<NspProtocol>();
    ProtocolAdder<CspProtocol>();
    ProtocolAdder<AcwProtocol>();
    ProtocolAdder<FixedFrameProtocol>();
    ProtocolAdder<SerialFrameProtocol>();
    ProtocolAdder<UsbFrameProtocol>();
    ProtocolAdder<CRC32Protocol>();
    ProtocolFactory& factory = *ProtocolFactory::appInstance();

    const std::pair<const char*, ProtocolType> names[] = {
        {"FixedFrame", PROTOCOL_TYPE_FIXED_FRAME},
        {"SerialFrame", PROTOCOL_TYPE_SERIAL_FRAME},
        {"UsbFrame", PROTOCOL_TYPE_USB_FRAME},
        {"NSP", PROTOCOL_TYPE_NSP},
        {"CSP", PROTOCOL_TYPE_CSP},
        {"ACWProt", PROTOCOL_TYPE_ACW},
        {"BleFrame", PROTOCOL_TYPE_BLE_FRAME},
        {"CRC32Protocol", PROTOCOL_TYPE_CRC32},
    };
    for (const auto& entry : names) {
        auto layer = factory.createProtocol(entry.first);
        ASSERT_NE(nullptr, layer) << entry.first;
        EXPECT_EQ(entry.first, layer->getLayerName());
        EXPECT_EQ(entry.first, factory.createProtocol(entry.second)->getLayerName());
    }
    auto first = factory.createProtocol("NSP");
    // The first layer is still held while the second is created, so different addresses prove that
    // each call makes a new object.
    EXPECT_NE(first, factory.createProtocol("NSP"));
    EXPECT_NE(nullptr, dynamic_cast<NspProtocol*>(first.get()));
    // Names have to match exactly; a change of case or a trailing space gives null instead of a
    // layer.
    EXPECT_EQ(nullptr, factory.createProtocol("nsp"));
    EXPECT_EQ(nullptr, factory.createProtocol(""));
    EXPECT_EQ(nullptr, factory.createProtocol("NSP "));
}
