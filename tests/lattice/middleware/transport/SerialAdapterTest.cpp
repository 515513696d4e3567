/*
 * Tests the serial adapter through its adapter interface, with pseudo-terminals in place of ports
 * and a fake context that collects received frames. The cable test sends handshake and data frames
 * from one adapter to another and reads them back from the contexts. The other tests need no peer:
 * they check fixed traits, address text, and creation and release through the factory. Contexts
 * are declared before the adapters that report to them, so they outlive them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/HelloMessage.h"
#include "lattice/middleware/protocol/MessageDispatcher.h"
#include "lattice/middleware/transport/CommAdapterFakes.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/PtyCable.h"
#include "lattice/middleware/transport/SerialAdapter.h"
#include "platform/serial/PtyPair.h"

using namespace lattice;
using lattice::test::Cable;
using lattice::test::FakeCommContext;

namespace {

// Lets a unique_ptr hold the reference that create hands out: it is given back with
// releaseReference, not delete.
struct AdapterDeleter {
    void operator()(CommAdapter* adapter) const { adapter->releaseReference(); }
};
using AdapterPtr = std::unique_ptr<CommAdapter, AdapterDeleter>;

// The result is empty if the adapter could not be created, so callers assert it before use.
AdapterPtr open(const PtyPair& pty, std::uint32_t rate, FakeCommContext& context) {
    return AdapterPtr(SerialAdapter::create(pty.slavePath().c_str(), rate, LT_SERIAL_DATA_BITS_8,
                                            LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE,
                                            LT_SERIAL_FLOW_CONTROL_NONE, &context));
}

// Sends a frame the way the route layer does: a buffer with the adapter's link header reserved.
Result sendFrame(CommAdapter& adapter, std::uint8_t type, const std::string& body) {
    std::uint32_t headerLength = 0;
    Buffer* buffer = IMessageDispatcher::allocateBufferAndWriteHeader(
        adapter.getBufferPool(), IBufferPool::General, adapter.getTraits().linkHeaderSize,
        static_cast<std::uint32_t>(DataMessageHeader::kSize + body.size()), type, 0, nullptr,
        headerLength);
    if (buffer == nullptr) return 507;
    // The allocation sets headerLength to the offset just behind the header it wrote, and the
    // requested size already covers header and body.
    std::memcpy(buffer->getPayload() + headerLength, body.data(), body.size());
    const Result result = adapter.send(NULL_ADDRESS, buffer);
    // The caller still owns the buffer after send, so it is freed here on success and failure
    // alike.
    adapter.getBufferPool().free(buffer);
    return result;
}

std::string bodyOf(const FakeCommContext::Frame& frame) {
    return std::string(frame.bytes.begin() + DataMessageHeader::kSize, frame.bytes.end());
}

}  // namespace

// The parameter is the baud rate, used for both ends of the cable.
class SerialAdapterAcrossCable : public ::testing::TestWithParam<std::uint32_t> {};

// A serial line has a single peer, so a route takes a null address and any port name is refused
// with 400. The test then sends type 18 from left to right, type 19 back, and a data frame after
// the first, checking sender adapter, address and contents on arrival.
TEST_P(SerialAdapterAcrossCable, RouteWithNullAddressAndHandshakeFramesBothWays) {
    Cable cable;
    FakeCommContext leftContext;
    FakeCommContext rightContext;
    AdapterPtr left = open(cable.left(), GetParam(), leftContext);
    AdapterPtr right = open(cable.right(), GetParam(), rightContext);
    ASSERT_TRUE(left && right);

    RoutingTableEntryHandle handle = RoutingTableEntryHandle::Invalid;
    EXPECT_EQ(400u, left->addRoute("COM1", "ABC123", 0, false, handle));
    ASSERT_EQ(200u, left->addRoute(nullptr, "ABC123", 0, false, handle));
    ASSERT_EQ(200u, left->enable());
    ASSERT_EQ(200u, right->enable());
    {
        RoutingTableEntry* route = leftContext.table().getEntry(handle);
        ASSERT_NE(nullptr, route);
        EXPECT_EQ(ROUTE_STATE_NOT_CONNECTED, route->routeState);
    }

    // The handshake's two frames, as the route layer will send them over this line.
    const auto helloFrom = [](const char* serial, std::uint8_t adapterFlags) {
        HelloMessage hello;
        hello.serial = serial;
        hello.linkFlags = HelloMessage::linkFlagsOf(adapterFlags);
        std::string body(HelloMessage::kSize, '\0');
        hello.write(reinterpret_cast<std::uint8_t*>(body.data()));
        return body;
    };
    const auto read = [](const FakeCommContext::Frame& frame) {
        HelloMessage hello;
        EXPECT_TRUE(HelloMessage::read(frame.bytes.data() + DataMessageHeader::kSize,
                                       frame.bytes.size() - DataMessageHeader::kSize, hello));
        return hello;
    };
    ASSERT_EQ(200u, sendFrame(*left, 18, helloFrom("LEFT1", left->getTraits().flags)));
    const auto atRight = rightContext.waitForFrames(1, 3000);
    ASSERT_EQ(1u, atRight.size());
    EXPECT_EQ(18, DataMessageHeader::getMessageType(atRight[0].bytes.data()));
    EXPECT_EQ(right.get(), atRight[0].adapter);
    EXPECT_EQ(NULL_ADDRESS, atRight[0].address);
    // The hello is parsed from the received bytes, so serial, version and link flags are shown to
    // survive the line. The expected 6 is the flag value of the adapter's own traits.
    const HelloMessage hello = read(atRight[0]);
    std::uint8_t version = 0;
    EXPECT_EQ(200u, hello.check(version));
    EXPECT_EQ(9, version);
    EXPECT_EQ(hello.serial, "LEFT1");
    EXPECT_EQ(HelloMessage::linkFlagsOf(6), hello.linkFlags);

    ASSERT_EQ(200u, sendFrame(*right, 19, helloFrom("RIGHT2", right->getTraits().flags)));
    ASSERT_EQ(200u, sendFrame(*left, 3, "after the hello"));
    const auto atLeft = leftContext.waitForFrames(1, 3000);
    ASSERT_EQ(1u, atLeft.size());
    EXPECT_EQ(19, DataMessageHeader::getMessageType(atLeft[0].bytes.data()));
    EXPECT_EQ(left.get(), atLeft[0].adapter);
    EXPECT_EQ(read(atLeft[0]).serial, "RIGHT2");
    // The wait counts all frames since the start, not new ones: it asks for 2 because the hello is
    // still element 0, which puts the data frame at element 1.
    const auto laterAtRight = rightContext.waitForFrames(2, 3000);
    ASSERT_EQ(2u, laterAtRight.size());
    EXPECT_EQ("after the hello", bodyOf(laterAtRight[1]));

    // Disabling takes the reader's token; it must not hang.
    EXPECT_EQ(200u, left->disable(true));
    EXPECT_EQ(CommAdapter::ADAPTER_DISABLED, left->getState());
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialAdapterAcrossCable, ::testing::Values(512000u, 115200u));

// Pins the values callers rely on, then the text form of the null address. formatAddress writes at
// most size - 1 characters and a terminator and still answers 200 when it cuts: "N/A" fits into 4
// bytes, 3 bytes give "N/", and 1 byte gives an empty string.
TEST(SerialAdapter, TraitsNameAndAddressText) {
    PtyPair pty;
    FakeCommContext context;
    AdapterPtr adapter = open(pty, 115200, context);
    ASSERT_TRUE(adapter);
    EXPECT_STREQ("Serial", adapter->getName());
    EXPECT_EQ(5000u, adapter->getTraits().connectTimeoutMs);
    EXPECT_EQ(5000u, adapter->getTraits().handshakeTimeoutMs);
    EXPECT_EQ(6, adapter->getTraits().flags);
    EXPECT_EQ(8, adapter->getTraits().linkHeaderSize);

    const struct {
        std::size_t size;
        const char* text;
    } cases[] = {{16, "N/A"}, {4, "N/A"}, {3, "N/"}, {1, ""}};
    for (const auto& c : cases) {
        char buffer[16];
        // Filled with 'x' so that a missing terminator shows up as extra text.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(200u, adapter->formatAddress(NULL_ADDRESS, c.size, buffer));
        EXPECT_STREQ(c.text, buffer);
    }
    CommAddress address;
    // Makes the address differ from the null address, so the comparison after parsing proves that
    // parseAddress wrote it.
    address.mData[0] = 1;
    EXPECT_EQ(200u, adapter->parseAddress("", address));
    EXPECT_EQ(NULL_ADDRESS, address);
    EXPECT_EQ(400u, adapter->parseAddress("/dev/ttyS0", address));
    EXPECT_EQ(400u, adapter->cancelConnect(NULL_ADDRESS, 504));
    EXPECT_EQ(501u, adapter->cancelSend(nullptr, 504));
}

// The factory takes its context from the process-wide default, so the order of steps matters:
// first without a default, then with one and a missing port, finally with a port that opens.
TEST(SerialAdapter, FactoryUsesTheDefaultContextAndFailsOnAMissingPort) {
    PtyPair pty;
    const auto create = [&](const char* path) {
        return Communication::createSerialInterface(path, 512000, LT_SERIAL_DATA_BITS_8,
                                                    LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE,
                                                    LT_SERIAL_FLOW_CONTROL_NONE);
    };
    EXPECT_EQ(nullptr, create(pty.slavePath().c_str()));  // no context to report to

    FakeCommContext context;
    ICommAdapterContext::setDefault(&context);
    EXPECT_EQ(nullptr, create("/nonexistent/tty"));
    char name[16];
    // The failed creation must leave no adapter behind in the context's list.
    EXPECT_EQ(416u, context.adapters().getAdapterName(1, sizeof name, name));

    CommAdapter* adapter = create(pty.slavePath().c_str());
    ASSERT_NE(nullptr, adapter);
    EXPECT_EQ(200u, context.adapters().getAdapterName(1, sizeof name, name));
    EXPECT_STREQ("Serial", name);
    // Releasing the interface also takes the adapter off the list, as the 416 below shows; a null
    // pointer is accepted and does nothing.
    Communication::freeSerialInterface(adapter);
    Communication::freeSerialInterface(nullptr);
    EXPECT_EQ(416u, context.adapters().getAdapterName(1, sizeof name, name));
    // The context is local to this test, so the default must be cleared before it is destroyed, or
    // later tests would use a dangling pointer.
    ICommAdapterContext::setDefault(nullptr);
}
