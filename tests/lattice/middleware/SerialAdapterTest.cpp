/*
 * Runs serial adapters over pseudo-terminals, so no hardware is needed. For the two-way test a
 * background thread carries bytes between two terminal masters while an adapter is opened on each
 * slave side; frames sent through one adapter are then collected by the fake context of the other.
 * The remaining tests use a single terminal to check the adapter's fixed properties, its address
 * handling and the factory. Adapters report to their context, so a context has to outlive the
 * adapters opened with it.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "lattice/middleware/CommAdapterFakes.h"
#include "lattice/middleware/Communication.h"
#include "lattice/middleware/DataMessageHeader.h"
#include "lattice/middleware/MessageDispatcher.h"
#include "lattice/middleware/SerialAdapter.h"
#include "platform/serial/PtyPair.h"

using namespace lattice;
using lattice::test::FakeCommContext;

namespace {

// Two pseudo-terminals whose masters are wired together: a cable between two serial ports.
class Cable {
public:
    // The thread starts at once and uses the terminals and the stop flag, so mThread must stay the
    // last member: members are initialised in declaration order.
    Cable() : mThread([this] { run(); }) {}
    ~Cable() {
        // The flag has to be set before the join, or the loop would never end. Joining here also
        // keeps both masters open until the thread has finished with them.
        mStop = true;
        mThread.join();
    }
    PtyPair& left() { return mLeft; }
    PtyPair& right() { return mRight; }

private:
    void run() {
        while (!mStop) {
            pollfd fds[2] = {{mLeft.master(), POLLIN, 0}, {mRight.master(), POLLIN, 0}};
            // The 20 ms limit lets an idle loop look at the stop flag again; a timeout or an error
            // just starts the next round.
            if (poll(fds, 2, 20) <= 0) continue;
            copy(fds[0], mRight.master());
            copy(fds[1], mLeft.master());
        }
    }
    static void copy(const pollfd& from, int to) {
        if ((from.revents & POLLIN) == 0) return;
        char buffer[256];
        // Moves at most 256 bytes per round. Anything longer stays readable and makes the next
        // poll return immediately.
        const ssize_t n = ::read(from.fd, buffer, sizeof buffer);
        if (n > 0) {
            EXPECT_EQ(n, ::write(to, buffer, static_cast<std::size_t>(n)));
        }
    }

    PtyPair mLeft;
    PtyPair mRight;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The adapter is reference counted, so the owning pointer gives back its reference instead of
// deleting the object.
struct AdapterDeleter {
    void operator()(CommAdapter* adapter) const { adapter->releaseReference(); }
};
using AdapterPtr = std::unique_ptr<CommAdapter, AdapterDeleter>;

AdapterPtr open(const PtyPair& pty, std::uint32_t rate, FakeCommContext& context) {
    return AdapterPtr(SerialAdapter::create(pty.slavePath().c_str(), rate, LT_SERIAL_DATA_BITS_8,
                                            LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE,
                                            LT_SERIAL_FLOW_CONTROL_NONE, &context));
}

// Sends a frame the way the route layer does: a buffer with the adapter's link header reserved.
Result sendFrame(CommAdapter& adapter, std::uint8_t type, const std::string& body) {
    std::uint32_t headerLength = 0;
    // The link header size is passed separately from the message length, which covers only the
    // message header and the body. The call reports in headerLength where the body has to start
    // within the payload.
    Buffer* buffer = IMessageDispatcher::allocateBufferAndWriteHeader(
        adapter.getBufferPool(), IBufferPool::General, adapter.getTraits().linkHeaderSize,
        static_cast<std::uint32_t>(DataMessageHeader::kSize + body.size()), type, 0, nullptr,
        headerLength);
    if (buffer == nullptr) return 507;
    std::memcpy(buffer->getPayload() + headerLength, body.data(), body.size());
    const Result result = adapter.send(NULL_ADDRESS, buffer);
    // The buffer is returned to the pool whatever send answered, so the sender's claim on it ends
    // here on both outcomes.
    adapter.getBufferPool().free(buffer);
    return result;
}

// Received bytes still begin with the message header, so a frame must be at least that long before
// its body can be cut out.
std::string bodyOf(const FakeCommContext::Frame& frame) {
    return std::string(frame.bytes.begin() + DataMessageHeader::kSize, frame.bytes.end());
}

}  // namespace

class SerialAdapterAcrossCable : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SerialAdapterAcrossCable, RoutesWithNullAddressAndFramesBothWays) {
    // Locals are destroyed in reverse order: the adapters are released first, then the contexts
    // they report to, and the cable goes last.
    Cable cable;
    FakeCommContext leftContext;
    FakeCommContext rightContext;
    AdapterPtr left = open(cable.left(), GetParam(), leftContext);
    AdapterPtr right = open(cable.right(), GetParam(), rightContext);
    ASSERT_TRUE(left && right);

    RoutingTableEntryHandle handle = RoutingTableEntryHandle::Invalid;
    // A serial link has just one peer, so a route takes no address text: "COM1" is refused and
    // null is accepted.
    EXPECT_EQ(400u, left->addRoute("COM1", "ABC123", 0, false, handle));
    ASSERT_EQ(200u, left->addRoute(nullptr, "ABC123", 0, false, handle));
    ASSERT_EQ(200u, left->enable());
    ASSERT_EQ(200u, right->enable());
    {
        RoutingTableEntry* route = leftContext.table().getEntry(handle);
        ASSERT_NE(nullptr, route);
        EXPECT_EQ(ROUTE_STATE_NOT_CONNECTED, route->routeState);
    }

    // The two directions use different types and fill bytes, so a frame looped back to its own
    // sender would not pass for the one from the other side.
    ASSERT_EQ(200u, sendFrame(*left, 18, std::string(32, '\x09')));
    ASSERT_EQ(200u, sendFrame(*right, 19, std::string(32, '\x07')));
    ASSERT_EQ(200u, sendFrame(*left, 3, "after the hello"));

    // The count is asserted before indexing, since fewer frames than requested would make the
    // accesses below run past the end.
    const auto atRight = rightContext.waitForFrames(2, 3000);
    ASSERT_EQ(2u, atRight.size());
    EXPECT_EQ(18, DataMessageHeader::getMessageType(atRight[0].bytes.data()));
    EXPECT_EQ(std::string(32, '\x09'), bodyOf(atRight[0]));
    EXPECT_EQ("after the hello", bodyOf(atRight[1]));
    EXPECT_EQ(right.get(), atRight[1].adapter);
    EXPECT_EQ(NULL_ADDRESS, atRight[1].address);

    const auto atLeft = leftContext.waitForFrames(1, 3000);
    ASSERT_EQ(1u, atLeft.size());
    EXPECT_EQ(19, DataMessageHeader::getMessageType(atLeft[0].bytes.data()));
    EXPECT_EQ(left.get(), atLeft[0].adapter);

    // Disabling takes the reader's token; it must not hang.
    EXPECT_EQ(200u, left->disable(true));
    EXPECT_EQ(CommAdapter::ADAPTER_DISABLED, left->getState());
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialAdapterAcrossCable, ::testing::Values(512000u, 115200u));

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
        // Filling with 'x' exposes a missing terminator. The size counts the terminator too: 4
        // just holds "N/A", 3 cuts it to "N/" and 1 leaves only the empty string.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(200u, adapter->formatAddress(NULL_ADDRESS, c.size, buffer));
        EXPECT_STREQ(c.text, buffer);
    }
    CommAddress address;
    // Made different from the null address first, so that the comparison below proves parseAddress
    // wrote its result.
    address.mData[0] = 1;
    EXPECT_EQ(200u, adapter->parseAddress("", address));
    EXPECT_EQ(NULL_ADDRESS, address);
    EXPECT_EQ(400u, adapter->parseAddress("/dev/ttyS0", address));
    EXPECT_EQ(400u, adapter->cancelConnect(NULL_ADDRESS, 504));
    EXPECT_EQ(501u, adapter->cancelSend(nullptr, 504));
}

TEST(SerialAdapter, FactoryUsesTheDefaultContextAndFailsOnAMissingPort) {
    PtyPair pty;
    const auto create = [&](const char* path) {
        return Communication::createSerialInterface(path, 512000, LT_SERIAL_DATA_BITS_8,
                                                    LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE,
                                                    LT_SERIAL_FLOW_CONTROL_NONE);
    };
    // The port itself is usable here; creation fails solely because no default context has been
    // set.
    EXPECT_EQ(nullptr, create(pty.slavePath().c_str()));  // no context to report to

    FakeCommContext context;
    ICommAdapterContext::setDefault(&context);
    EXPECT_EQ(nullptr, create("/nonexistent/tty"));
    char name[16];
    // A failed creation must leave nothing registered, so index 1 is still out of range.
    EXPECT_EQ(416u, context.adapters().getAdapterName(1, sizeof name, name));

    CommAdapter* adapter = create(pty.slavePath().c_str());
    ASSERT_NE(nullptr, adapter);
    EXPECT_EQ(200u, context.adapters().getAdapterName(1, sizeof name, name));
    EXPECT_STREQ("Serial", name);
    Communication::freeSerialInterface(adapter);
    // Freeing null is accepted and does nothing to the registration checked next.
    Communication::freeSerialInterface(nullptr);
    EXPECT_EQ(416u, context.adapters().getAdapterName(1, sizeof name, name));
    // The default is shared by the whole process and points at a local, so it must be cleared
    // before that local goes out of scope.
    ICommAdapterContext::setDefault(nullptr);
}
