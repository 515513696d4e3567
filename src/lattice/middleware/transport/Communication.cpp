/*
 * Creates and releases the IP servers and adapters and holds the process-wide default bind
 * address. setBindAddress turns a text into that atomic value, and the create calls without an
 * address read it once and pass it on by value. A later change therefore only reaches sockets
 * created afterwards.
 */
#include "lattice/middleware/transport/Communication.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/TcpIpAdapter.h"
#include "lattice/middleware/transport/TcpIpServer.h"
#include "lattice/middleware/transport/UdpIpAdapter.h"

namespace lattice {

namespace {

// Copying the four bytes in order gives network byte order whatever the byte order of the host.
std::uint32_t loopbackAddress() {
    const std::uint8_t bytes[4] = {127, 0, 0, 1};
    std::uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

std::atomic<std::uint32_t> sBindAddress{loopbackAddress()};

// Dotted decimal only: a host name would make the bind address depend on name resolution.
bool isDottedQuad(const char* text) {
    int dots = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            if (digits == 0) {
                return false;
            }
            ++dots;
            digits = 0;
        } else if (*p >= '0' && *p <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

}  // namespace

void Communication::setBindAddress(const char* text) {
    std::uint32_t address = 0;
    if (text == nullptr || text[0] == '\0') {
        sBindAddress = loopbackAddress();
        return;
    }
    // The shape test comes first, so a host name never gets as far as the resolve call.
    if (!isDottedQuad(text) || !LtIPv4ResolveAddress(text, address)) {
        if (gSystemEventEnabled[COMM][ERR]) {
            LtSystemEvent(COMM, ERR,
                          "latticeBindAddress '%s' is no IPv4 address; listening on 127.0.0.1",
                          text);
        }
        sBindAddress = loopbackAddress();
        return;
    }
    sBindAddress = address;
}

std::uint32_t Communication::getBindAddress() { return sBindAddress.load(); }

bool Communication::isBoundToLoopback() {
    std::uint32_t address = sBindAddress.load();
    // In network byte order the first byte in memory is the first number of the address, so all of
    // 127.x.x.x counts as loopback.
    return reinterpret_cast<const std::uint8_t*>(&address)[0] == 127;
}

ICommServer* Communication::createTcpIpServerInterface(std::uint16_t port) {
    return createTcpIpServerInterface(getBindAddress(), port);
}

ICommServer* Communication::createTcpIpServerInterface(std::uint32_t address, std::uint16_t port) {
    return TcpIpServer::create(address, port);
}

CommAdapter* Communication::createTcpIpClientInterface() { return TcpIpAdapter::create(); }

void Communication::freeTcpIpServerInterface(ICommServer* server) {
    // The temporary owner deletes the server when the function returns; null is let through.
    std::unique_ptr<ICommServer> owned(server);
}

CommAdapter* Communication::createUdpIpInterface(std::uint16_t port) {
    return createUdpIpInterface(getBindAddress(), port);
}

CommAdapter* Communication::createUdpIpInterface(std::uint32_t address, std::uint16_t port) {
    return UdpIpAdapter::create(address, port);
}

void Communication::freeTcpIpClientInterface(CommAdapter* adapter) {
    if (adapter != nullptr) {
        adapter->releaseReference();
    }
}

void Communication::freeUdpIpInterface(CommAdapter* adapter) {
    if (adapter != nullptr) {
        adapter->releaseReference();
    }
}

void Communication::freeSerialInterface(CommAdapter* adapter) {
    if (adapter != nullptr) {
        adapter->releaseReference();
    }
}

}  // namespace lattice
