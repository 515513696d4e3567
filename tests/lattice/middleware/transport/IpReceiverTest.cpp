/*
 * Checks registration with the receiver, which watches the clients' sockets on a thread of its own
 * and calls a client when data arrives. A client owns a loopback UDP socket and sends to itself,
 * so a test triggers the thread with poke() and follows the atomic count from its own thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "lattice/middleware/transport/IpTestSupport.h"

namespace lattice::test {
namespace {

// Owns a UDP socket and counts how the receiver calls it.
class CountingClient final : public IpReceiver::IClient {
public:
    CountingClient() {
        socket =
            onFreePort([](std::uint16_t p) { return LtIPv4UdpCreateSocket(loopback(), p); }, port);
    }
    ~CountingClient() override {
        // Unregistering comes before closing, so that the receiver does not go on watching a
        // closed socket; for a client that is not registered remove() just answers false.
        IpReceiver::getInstance()->remove(*this);
        LtIPv4UdpCloseSocket(socket);
    }

    void addTo(LtIpSocketSet& set) override { set.addIPv4UdpSocket(socket); }
    void removeFrom(LtIpSocketSet& set) override { set.removeIPv4UdpSocket(socket); }
    bool checkError(const LtIpSocketSet& set) override { return set.hasErrorIPv4UdpSocket(socket); }
    void error() override {}
    bool checkData(const LtIpSocketSet& set) override { return set.hasDataIPv4UdpSocket(socket); }
    bool receive() override {
        std::uint8_t data[64];
        std::uint32_t length = sizeof data;
        LtIPv4SocketAddress from{};
        if (LtIPv4UdpRecvFrom(socket, from, data, length)) {
            // Raised before the callback runs, so a test that sees the new count cannot assume
            // onReceive has finished.
            ++received;
            onReceive();
        }
        return true;
    }

    void poke() {
        LtIPv4SocketAddress to{};
        LtIPv4UdpMakeSocketAddress(to, loopback(), port);
        std::uint8_t byte = 1;
        LtIPv4UdpSendTo(socket, to, &byte, 1);
    }

    LtUdpSocket* socket = nullptr;
    std::uint16_t port = 0;
    std::atomic<int> received{0};
    // An empty lambda and not an empty std::function, because calling the latter throws.
    std::function<void()> onReceive = [] {};
};

class IpReceiverTest : public IpTest {};

TEST_F(IpReceiverTest, RegistrationIsBoundedAndHandedToTheThread) {
    IpReceiver& receiver = *IpReceiver::getInstance();
    EXPECT_FALSE(receiver.isReceiverThread());
    CountingClient clients[5];
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(receiver.add(clients[i])) << i;
    }
    EXPECT_FALSE(receiver.add(clients[0]));  // registered already
    EXPECT_FALSE(receiver.add(clients[4]));  // pool of four is full
    EXPECT_FALSE(receiver.remove(clients[4]));

    clients[2].poke();
    ASSERT_TRUE(waitFor([&] { return clients[2].received == 1; }));

    // After remove returns the socket is no longer watched.
    ASSERT_TRUE(receiver.remove(clients[2]));
    // This datagram stays unread in the socket, so the count holds at 1. The freed place then goes
    // to the fifth client.
    clients[2].poke();
    LtThreadSleepMs(30);
    EXPECT_EQ(clients[2].received, 1);
    ASSERT_TRUE(receiver.add(clients[4]));
    clients[4].poke();
    EXPECT_TRUE(waitFor([&] { return clients[4].received == 1; }));
}

TEST_F(IpReceiverTest, OwnersMayUnregisterThemselvesAndOthersWhileCalled) {
    IpReceiver& receiver = *IpReceiver::getInstance();
    CountingClient first;
    CountingClient second;
    std::atomic<bool> onThread{false};
    first.onReceive = [&] {
        onThread = receiver.isReceiverThread();
        receiver.remove(first);
        receiver.remove(second);
    };
    ASSERT_TRUE(receiver.add(first));
    ASSERT_TRUE(receiver.add(second));
    first.poke();
    second.poke();
    ASSERT_TRUE(waitFor([&] { return first.received == 1; }));
    // Gives the callback time to finish both removals after the count rose.
    LtThreadSleepMs(30);
    EXPECT_TRUE(onThread);
    EXPECT_FALSE(receiver.remove(first));
    EXPECT_FALSE(receiver.remove(second));
    // Registration still works afterwards.
    EXPECT_TRUE(receiver.add(second));
    // Either the thread read second's datagram before first removed it, or the datagram still
    // waits in the socket and is read now; both leave the count at 1 or more.
    EXPECT_TRUE(waitFor([&] { return second.received >= 1; }));
}

}  // namespace
}  // namespace lattice::test
