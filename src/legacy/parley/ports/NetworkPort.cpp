/*
 * Adapts a shared TCP socket to the port interface, turning socket results into the bools and byte
 * counts that port callers expect. A host may hand over a null socket when it has no connection,
 * so the methods here test the pointer before using it. Error texts go only to the log; callers
 * see the return value.
 */
#include "legacy/parley/ports/NetworkPort.h"

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/parley/ports/NetworkPortInfo.h"
#include "platform/net/TcpSocket.h"

namespace Parley {

NetworkPort::NetworkPort(const NetworkPortInfo* info, std::shared_ptr<platform::TcpSocket> socket)
    : PortBase(info), mSocket(std::move(socket)) {}

// Connects nothing: it reports the state of a socket that a host has already set up. A port built
// on a null or closed socket fails here, and PortManager::openPort then drops it.
bool NetworkPort::open() {
    if (!mSocket) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "NetworkPort::open: socket is not connected");
        return false;
    }
    const bool connected = mSocket->isOpen();
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NetworkPort::open: socket is %s",
                 connected ? "connected" : "not connected");
    return connected;
}

// The host shares this socket, so closing it here ends the connection for the host as well. The
// pointer is kept, and a failed close is only logged.
void NetworkPort::close() {
    if (!mSocket) return;
    std::string error;
    if (!mSocket->close(&error))
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "NetworkPort::close failed: %s",
                     error.c_str());
}

bool NetworkPort::isAlive() {
    if (!mSocket || !mSocket->isOpen()) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NetworkPort::isAlive: socket is closed");
        return false;
    }
    std::size_t count = 0;
    std::string error;
    // An open socket does not prove that the peer is still there, so the connection is probed too.
    // Data and Idle count as alive, any other result as dead.
    const platform::TcpSocket::Peek peek = mSocket->peek(count, error);
    if (peek == platform::TcpSocket::Peek::Data) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "NetworkPort::isAlive: receive test returned %zu", count);
        return true;
    }
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "NetworkPort::isAlive: receive test threw error: %s", error.c_str());
    return peek == platform::TcpSocket::Peek::Idle;
}

bool NetworkPort::write(const uint8_t* data, unsigned length, unsigned* written) {
    std::size_t sent = 0;
    std::string error;
    const bool ok = mSocket && mSocket->writeAll(data, length, sent, error);
    // Set before the failure test, so the caller gets the count that writeAll left in sent even
    // when the write failed. With no socket that count is 0.
    if (written) *written = static_cast<unsigned>(sent);
    if (!mSocket) error = "socket is not connected";
    if (!ok) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NetworkPort::write got error %s",
                     error.c_str());
        return false;
    }
    if (sent > 0)
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NetworkPort::write wrote %d bytes: %s",
                     static_cast<int>(sent),
                     Util::BufferToHexString(data, static_cast<uint32_t>(sent)).c_str());
    return true;
}

bool NetworkPort::read(uint8_t* buffer, unsigned capacity, unsigned* received) {
    if (received) *received = 0;
    // A missing socket reads as success with zero bytes, whereas write fails in the same state. A
    // caller that must tell a quiet line from a lost one has to ask isAlive.
    if (!mSocket) return true;
    std::size_t waiting = 0;
    std::string error;
    if (!mSocket->available(waiting, error)) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NetworkPort::read threw exception: %s",
                     error.c_str());
        return false;
    }
    std::size_t count = 0;
    // With nothing waiting, receive is skipped and count stays 0, so the call succeeds with zero
    // bytes.
    if (waiting > 0 && !mSocket->receive(buffer, capacity, count, error)) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NetworkPort::read got error %s",
                     error.c_str());
        return false;
    }
    if (received) *received = static_cast<unsigned>(count);
    if (count > 0)
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NetworkPort::read got %d bytes: %s",
                     static_cast<int>(count),
                     Util::BufferToHexString(buffer, static_cast<uint32_t>(count)).c_str());
    return true;
}

}  // namespace Parley
