/*
 * Drives the network client and server hosts over real loopback TCP connections. A test gives
 * NetworkPortHost an endpoint, polls the listing until the connection is up, and makes an IPort
 * from the listed description; Peer or a plain listener plays the device end. The server tests
 * turn this round: the host listens and the test connects as client. Connections change state in
 * their own time, so checks that depend on the other end sit inside waitFor, while effects of a
 * direct call are checked at once. Log text stands in where a step has no other visible result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "legacy/parley/base/ParleyTestSupport.h"
#include "legacy/parley/ports/NetworkPort.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/NetworkPortInfo.h"
#include "legacy/parley/ports/NetworkServerPortHost.h"
#include "platform/net/TcpSocket.h"
#include "support/WaitFor.h"

using namespace Parley;
using namespace std::chrono_literals;
using boost::property_tree::ptree;
using parleytest::LogCapture;

namespace {

using testsupport::waitFor;

// An empty argument leaves its key out of the tree altogether, so the host sees a missing option
// and not an empty one.
ptree endpoint(const std::string& address, const std::string& port) {
    ptree options;
    if (!address.empty()) options.put("tcpaddress", address);
    if (!port.empty()) options.put("tcpport", port);
    return options;
}

// A device end that listens on loopback and keeps what it accepts.
struct Peer {
    // Port 0 lets the system choose a free port, so tests can run side by side; port() reports the
    // number chosen.
    Peer() : listener("127.0.0.1", 0, 3, nullptr, nullptr) {}
    std::shared_ptr<platform::TcpSocket> accept() {
        std::shared_ptr<platform::TcpSocket> socket;
        // Each pass waits at most 10 ms for a client, and a failed accept just leads to another
        // pass. After the deadline the result is null, so callers must check it.
        waitFor([&] {
            std::string error;
            return listener.waitAcceptable(10ms) && (socket = listener.accept(error)) != nullptr;
        });
        return socket;
    }
    std::string port() const { return std::to_string(listener.localPort()); }
    platform::TcpListener listener;
};

PortInfoArray listed(PortHost& host) {
    PortInfoArray ports;
    host.getAvailablePorts(ports);
    return ports;
}

// Passes until the host lists something (or the deadline passes).
PortInfoArray listedSoon(PortHost& host) {
    PortInfoArray ports;
    // Every pass overwrites ports, so the caller gets the very listing that ended the wait. On a
    // timeout that is an empty array, which the callers' size checks turn into a failure.
    waitFor([&] { return !(ports = listed(host)).empty(); });
    return ports;
}

}  // namespace

TEST(NetworkPortHost, EndpointsAndKeys) {
    LogCapture log;
    NetworkPortHost host;
    host.setOptions(ptree());
    EXPECT_EQ(
        1u, log.count(LOG_LEVEL_TRACE, "NetworkPortHost::asyncConnect: Resolving 127.0.0.1:7074"));

    Peer peer;
    log.clear();
    host.setOptions(endpoint("127.0.0.1", peer.port()));
    // Repeating an endpoint must not open a second connection: the count below stays at 1 for two
    // calls.
    host.setOptions(endpoint("127.0.0.1", peer.port()));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_TRACE, "NetworkPortHost::asyncConnect: Connecting"));
    const PortInfoArray ports = listedSoon(host);
    ASSERT_EQ(1u, ports.size());
    const auto& info = dynamic_cast<const NetworkPortInfo&>(*ports[0]);
    EXPECT_EQ("127.0.0.1", info.mAddress);
    EXPECT_EQ(peer.port(), std::to_string(info.mPort));
    EXPECT_EQ(0, info.mServer);
    EXPECT_TRUE(host.createPort(ports[0].get())->open());
}

TEST(NetworkPortHost, LeadingZeroPortConnectsButNeverOpens) {
    Peer peer;
    NetworkPortHost host(10ms);
    // For a peer on 40001 the option reads "040001". The connection is made and the listing
    // reports the number 40001, but a port made from that description does not find the
    // connection.
    host.setOptions(endpoint("127.0.0.1", "0" + peer.port()));
    const PortInfoArray ports = listedSoon(host);
    ASSERT_EQ(1u, ports.size());
    EXPECT_EQ(peer.port(), std::to_string(dynamic_cast<const NetworkPortInfo&>(*ports[0]).mPort));
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(host.createPort(ports[0].get())->open());
        EXPECT_EQ(1u, listed(host).size());  // the empty entry createPort made is never dialled
    }
}

TEST(NetworkPortHost, Ipv6KeyIsNeverListed) {
    LogCapture log;
    NetworkPortHost host;
    host.setOptions(endpoint("::1", "1"));
    // The message is already there when setOptions returns, so no wait is needed.
    EXPECT_TRUE(log.has(LOG_LEVEL_TRACE, "Resolving ::1:1"));
    EXPECT_TRUE(listed(host).empty());
}

TEST(NetworkPortHost, FailedAndClosedEndpointsAreDialledAgain) {
    // Nobody listens yet on the port the peer will take.
    auto probe = std::make_unique<Peer>();
    const std::string port = probe->port();
    probe.reset();

    LogCapture log;
    NetworkPortHost host(50ms);
    host.setOptions(endpoint("127.0.0.1", port));
    ASSERT_TRUE(waitFor([&] {
        // The listing is called for its effect on the host and its result is dropped; the logged
        // failure ends the wait.
        listed(host);
        return log.has(LOG_LEVEL_ERROR, "NetworkPortHost::HandleConnect: Connection failed");
    }));
    EXPECT_TRUE(listed(host).empty());

    // The listener appears without another setOptions call, so the host has to retry the endpoint
    // by itself.
    platform::TcpListener listener("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), 3,
                                   nullptr, nullptr);
    ASSERT_TRUE(listener.isListening());
    PortInfoArray ports = listedSoon(host);
    ASSERT_EQ(1u, ports.size());
    std::string error;
    // An endpoint is listed once connected, so its connection is already queued here and accept
    // needs no wait.
    std::shared_ptr<platform::TcpSocket> device = listener.accept(error);
    ASSERT_TRUE(device);

    // The device leaves: no longer listed, then dialled again and listed anew.
    device->close();
    ASSERT_TRUE(waitFor([&] { return listed(host).empty(); }));
    ASSERT_EQ(1u, listedSoon(host).size());
    // The new dial is a separate connection. It has to be accepted as well, or the test would hold
    // no device end for it.
    ASSERT_TRUE(listener.waitAcceptable(5s));
    device = listener.accept(error);
    ASSERT_TRUE(device);

    // Closing the port (no device on it) drops the connection too, and it comes back.
    ports = listed(host);
    ASSERT_EQ(1u, ports.size());
    const auto port1 = host.createPort(ports[0].get());
    ASSERT_TRUE(port1->open());
    host.deletePort(port1);
    EXPECT_TRUE(listed(host).empty());
    // This connection is never accepted: the system completes the handshake from the listener's
    // backlog, which is enough for the host to list it.
    EXPECT_EQ(1u, listedSoon(host).size());
}

TEST(NetworkPort, AliveReadAndWrite) {
    Peer peer;
    NetworkPortHost host;
    host.setOptions(endpoint("127.0.0.1", peer.port()));
    const PortInfoArray ports = listedSoon(host);
    ASSERT_EQ(1u, ports.size());
    // The port works without open() here, because the host has already made the connection it
    // uses.
    const std::shared_ptr<IPort> port = host.createPort(ports[0].get());
    const std::shared_ptr<platform::TcpSocket> device = peer.accept();
    ASSERT_TRUE(device);

    uint8_t buffer[16];
    // 99 is a value no read here can produce, so the 0 below proves that an idle read sets the
    // count.
    unsigned count = 99;
    EXPECT_TRUE(port->isAlive());  // idle
    EXPECT_TRUE(port->read(buffer, sizeof buffer, &count));
    EXPECT_EQ(0u, count);

    const uint8_t request[] = {1, 2, 3};
    unsigned written = 0;
    EXPECT_TRUE(port->write(request, sizeof request, &written));
    EXPECT_EQ(3u, written);
    ASSERT_TRUE(device->waitReadable(5s));
    std::size_t received = 0;
    std::string error;
    ASSERT_TRUE(device->receive(buffer, sizeof buffer, received, error));
    EXPECT_EQ(3u, received);

    std::size_t sent = 0;
    ASSERT_TRUE(device->writeAll(request, 2, sent, error));
    // One of the two bytes sent is taken, which leaves one waiting. isAlive must then see it
    // without consuming it, as the next read still returns exactly 1.
    ASSERT_TRUE(waitFor([&] { return port->read(buffer, 1, &count) && count == 1; }));
    EXPECT_TRUE(port->isAlive());  // data waiting
    EXPECT_TRUE(port->read(buffer, sizeof buffer, &count));
    EXPECT_EQ(1u, count);

    device->close();
    // The close needs time to arrive at this end, so the port may still look alive for a moment.
    ASSERT_TRUE(waitFor([&] { return !port->isAlive(); }));
    LogCapture log;
    port->close();
    EXPECT_FALSE(port->read(buffer, sizeof buffer, &count));
    // The exception stays inside the port: the caller only sees false, and the log shows the
    // cause.
    EXPECT_TRUE(log.has(LOG_LEVEL_TRACE, "NetworkPort::read threw exception"));
    EXPECT_FALSE(port->write(request, sizeof request, &written));
    EXPECT_FALSE(port->isAlive());
}

TEST(NetworkServerPortHost, OneClientAtATime) {
    LogCapture log;
    NetworkServerPortHost host(0);
    ASSERT_NE(0, host.getListenPort());
    PortInfoArray ports = listed(host);
    ASSERT_EQ(1u, ports.size());
    const auto& info = dynamic_cast<const NetworkPortInfo&>(*ports[0]);
    EXPECT_EQ("127.0.0.1", info.mAddress);
    EXPECT_EQ(1, info.mServer);
    EXPECT_FALSE(host.createPort(ports[0].get())->open());
    EXPECT_TRUE(log.has(LOG_LEVEL_TRACE, "probably no connection yet"));

    std::string error;
    auto client = platform::TcpSocket::connect("127.0.0.1", host.getListenPort(), 5s, error);
    ASSERT_TRUE(client);
    std::shared_ptr<IPort> port;
    ASSERT_TRUE(waitFor([&] {
        // Each attempt uses a new port, since the host may not have taken the client yet when one
        // is made.
        port = host.createPort(ports[0].get());
        return port->open();
    }));
    EXPECT_EQ(1u, listed(host).size());  // listed while the client is there

    client->close();
    // One empty listing is enough for a PortManager pass to report the port lost and delete it;
    // the next line does that step by hand.
    ASSERT_TRUE(waitFor([&] { return listed(host).empty(); }));  // gone: left out once
    host.deletePort(port);
    EXPECT_EQ(1u, listed(host).size());  // ready for the next client
}

TEST(NetworkServerPortHost, HostThatCannotListenStillExists) {
    LogCapture log;
    NetworkServerPortHost first(0);
    // A second host on the same port cannot bind; it still exists and never connects.
    NetworkServerPortHost second(first.getListenPort());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "NetworkServerPortHost: bind failed with"));
    const PortInfoArray ports = listed(second);
    ASSERT_EQ(1u, ports.size());
    EXPECT_FALSE(second.createPort(ports[0].get())->open());
}
