/*
 * Builds the frames a remote lattice would send, carries them over loopback sockets and takes
 * apart what comes back. Outgoing frames come from helloFrame or Encoder and leave through
 * PeerSocket or PeerUdp; received bytes are cut into frames, picked by type and can be given to
 * Decoder. Encoder and Decoder act as the callbacks of the protocol code and keep the latest
 * message in a member, which their public methods return. The reading and accepting calls work
 * against a time limit and report failure by an empty frame or a closed socket, so the caller has
 * to check the result.
 */
#pragma once

// A scripted remote lattice for the communication tests: it speaks the wire bytes over a real
// loopback socket (TCP or UDP), encodes and decodes message bodies with the protocol's own
// writer and reader, and answers exactly what the test tells it to.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/HelloMessage.h"
#include "lattice/middleware/protocol/MessageDispatcher.h"
#include "lattice/middleware/protocol/MessageHandler.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"

namespace lattice::test {

using Bytes = std::vector<std::uint8_t>;

// The length in the header counts the body alone, which is why readFrame adds the header size
// again. An empty body gives a frame of just the header.
inline Bytes frameOf(std::uint8_t type, std::uint16_t requestId, const Bytes& body) {
    Bytes frame(DataMessageHeader::kSize + body.size());
    DataMessageHeader::write(frame.data(), type, false, static_cast<std::uint32_t>(body.size()),
                             requestId);
    std::copy(body.begin(), body.end(), frame.begin() + DataMessageHeader::kSize);
    return frame;
}

// A hello (type 18) or acknowledgement (19) body as a peer writes it.
inline Bytes helloFrame(std::uint8_t type, const char* serial, std::uint8_t highest = 9,
                        std::uint8_t lowest = 9, std::uint8_t linkFlags = 0,
                        std::uint8_t routeByte = 1) {
    HelloMessage hello;
    hello.version = highest;
    hello.highestVersion = lowest;
    hello.routeByte = routeByte;
    hello.serial = serial;
    // The peer reports the version of the lattice under test, so the two ends agree on it.
    std::memcpy(hello.latticeVersion, GetLatticeVersion(), kLatticeVersionSize);
    hello.linkFlags = linkFlags;
    Bytes body(HelloMessage::kSize);
    hello.write(body.data());
    return frameOf(type, 0, body);
}

// A frame too short for a header, such as the empty one of a time-out, gives 0xFF instead of a
// read past its end.
inline std::uint8_t typeOf(const Bytes& frame) {
    return frame.size() >= DataMessageHeader::kSize
               ? DataMessageHeader::getMessageType(frame.data())
               : 0xFF;
}

// Encodes messages with the protocol writer, as a remote lattice would send them.
class Encoder final : public IMessageDispatcher::IDispatcher {
public:
    IBufferPool& getBufferPool() override { return mPool; }
    std::uint32_t getPayloadOffset() override { return 0; }
    // Called by the protocol writer with the finished message. The bytes are copied out before the
    // buffer goes back to the pool; without that free, each encoded message would use up a buffer.
    Result dispatch(std::uint8_t, Buffer* buffer, std::uint8_t,
                    IMessageDispatcher::SendOptions) override {
        mFrame.assign(buffer->getPayload(), buffer->getPayload() + buffer->mLength);
        mPool.free(buffer);
        return 200;
    }

    // The writer calls dispatch before it returns, so mFrame holds this message by the time it is
    // answered. The other encoding methods rely on the same order.
    Bytes getResource(std::uint16_t requestId, const char* path, ClientId client) {
        protocol().dispatchResourceGetRequest(requestId, path, client, *this, nullptr, false);
        return mFrame;
    }
    Bytes request(RequestType type, std::uint16_t requestId, ClientId client, ResourceId resource) {
        // This request exists just to be encoded. It is disowned before its destructor runs,
        // because nobody on the peer's side will answer it through this object.
        const Request r(Request::KIND_PENDING, type, requestId, client, resource);
        protocol().dispatchProviderRequest(r, ParameterList::Empty, *this, nullptr, false);
        r.disown();
        return mFrame;
    }
    Bytes result(RequestType type, std::uint16_t requestId, ClientId client, ResourceId resource,
                 Result result, std::int32_t value) {
        const Request r(Request::KIND_HANDLED, type, requestId, client, resource);
        // Value is given the address of this local, which has to stay alive until the message has
        // been written.
        std::int32_t stored = value;
        protocol().dispatchClientResult(r, result, Value(INT32, Value::kLocalFlags, 0, &stored),
                                        *this, nullptr, false);
        return mFrame;
    }
    Bytes notification(ClientId client, ResourceId resource, std::int32_t value) {
        std::int32_t stored = value;
        protocol().dispatchClientOnNotify(client, resource,
                                          Value(INT32, Value::kLocalFlags, 0, &stored),
                                          ParameterList::Empty, *this, nullptr, false);
        return mFrame;
    }

private:
    static IMessageDispatcher& protocol() {
        return IProtocol::getInstanceForInternalUse().getMessageDispatcher();
    }

    BufferPool mPool{Config{}};
    Bytes mFrame;
};

// What the peer decoded from one message of this lattice.
struct Decoded {
    // NONE remains when the reader called no handler for the message.
    enum Kind { NONE, GET_RESOURCE, PROVIDER_REQUEST, RESULT, NOTIFY } kind = NONE;
    RequestType type = REQUEST_GET;
    std::uint16_t requestId = 0;
    ClientId clientId;
    ResourceId resourceId;
    std::string path;
    Result result = 0;
    // Also stands for "no value", so a test that must tell the two apart should not send -1.
    std::int32_t value = -1;
};

class Decoder final : public IMessageHandler::IHandler {
public:
    // The lattice id under which the peer knows this lattice.
    static constexpr std::uint8_t kPeerRoute = 3;

    // The result is reset first, so a message that reaches no handler cannot show the fields of
    // the one before. The frame is taken by value because the reader gets a writable pointer, and
    // the caller's bytes stay as they were.
    Decoded decode(Bytes frame) {
        mOut = Decoded{};
        IProtocol::getInstanceForInternalUse().getMessageHandler().handleMessage(
            *this, kPeerRoute, frame.data(), frame.size());
        return mOut;
    }

    void handleResourceGetRequest(const Request& request, const char* path) override {
        take(Decoded::GET_RESOURCE, request);
        mOut.path = path;
    }
    // A release is recorded under the same kind as other provider requests; the type field tells
    // them apart.
    void handleResourceReleaseRequest(const Request& request) override {
        take(Decoded::PROVIDER_REQUEST, request);
    }
    void handleProviderRequest(const Request& request, const ParameterList&) override {
        take(Decoded::PROVIDER_REQUEST, request);
    }
    // A notification carries no request, so type and requestId keep their defaults, REQUEST_GET
    // and 0.
    void handleClientOnNotify(ClientId clientId, ResourceId resourceId, const Value& value,
                              const ParameterList&) override {
        mOut.kind = Decoded::NOTIFY;
        mOut.clientId = clientId;
        mOut.resourceId = resourceId;
        mOut.value = valueOf(value);
    }
    void handleClientResult(const Request& request, Result result, const Value& value) override {
        take(Decoded::RESULT, request);
        mOut.result = result;
        mOut.value = valueOf(value);
    }

private:
    static std::int32_t valueOf(const Value& v) {
        // This NONE is the value type from the enclosing namespace, not Decoded::NONE, which is
        // not in scope here.
        return v.getType() == NONE ? -1 : v.castTo<std::int32_t>();
    }
    // Copies the fields out and then disowns the request: whether and how it is answered is up to
    // the test, which sends its own frame.
    void take(Decoded::Kind kind, const Request& request) {
        mOut.kind = kind;
        mOut.type = request.getType();
        mOut.requestId = request.getRequestId();
        mOut.clientId = request.getClientId();
        mOut.resourceId = request.getResourceId();
        request.disown();
    }

    Decoded mOut;
};

// Reads whole frames from a byte stream (TCP) or datagrams (UDP).
class PeerSocket {
public:
    PeerSocket() = default;
    explicit PeerSocket(int fd) : mFd(fd) {}
    // The source is left with -1, so only one of the two objects closes the descriptor. Bytes
    // already read move along, since the socket will not deliver them again.
    PeerSocket(PeerSocket&& other) noexcept : mFd(other.mFd), mPending(std::move(other.mPending)) {
        other.mFd = -1;
    }
    // Swapping hands the old descriptor to the other object, whose destructor closes it; for a
    // temporary that is at the end of the statement.
    PeerSocket& operator=(PeerSocket&& other) noexcept {
        std::swap(mFd, other.mFd);
        std::swap(mPending, other.mPending);
        return *this;
    }
    ~PeerSocket() { close(); }

    // May be called repeatedly, and the destructor calls it again. Whole frames already in
    // mPending can still be read afterwards.
    void close() {
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }

    bool sendAll(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into a false result, where SIGPIPE would end the test process.
            const ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next whole TCP frame within timeoutMs; empty on time-out or close.
    Bytes readFrame(int timeoutMs = 3000) {
        // The end is fixed once, so a frame that trickles in does not extend the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Buffered bytes are looked at before the socket, because one recv can bring several
            // frames. If it brings one and a half, the first is returned and the half stays in
            // mPending until the rest arrives.
            if (mPending.size() >= DataMessageHeader::kSize) {
                const std::size_t length =
                    DataMessageHeader::kSize + DataMessageHeader::getPayloadLength(mPending.data());
                if (mPending.size() >= length) {
                    Bytes frame(mPending.begin(), mPending.begin() + length);
                    mPending.erase(mPending.begin(), mPending.begin() + length);
                    return frame;
                }
            }
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  end - std::chrono::steady_clock::now())
                                                  .count());
            pollfd p{mFd, POLLIN, 0};
            // The test of left comes first because poll would take a negative time-out as waiting
            // without limit.
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return {};
            std::uint8_t chunk[1024];
            const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            mPending.insert(mPending.end(), chunk, chunk + n);
        }
    }

    // The next frame of a type that the test waits for; keep-alives and other frames before it
    // are skipped.
    Bytes readFrameOfType(std::uint8_t type, int timeoutMs = 3000) {
        // One time limit covers all the frames read here, however many are skipped.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            Bytes frame =
                readFrame(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               end - std::chrono::steady_clock::now())
                                               .count()));
            // An empty frame ends the wait at once, also when the connection closed early. Skipped
            // frames are dropped, so a test has to wait for types in the order in which they
            // arrive.
            if (frame.empty() || typeOf(frame) == type) return frame;
        }
        return {};
    }

private:
    int mFd = -1;
    // Bytes received but not yet returned; whole frames are removed, so it begins with a frame
    // header.
    Bytes mPending;
};

inline sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Used after a bind to port 0 to learn which port the system chose. The zeroed address makes the
// answer 0 if the call fails.
inline std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// A listening TCP socket on loopback, on a port the system picks.
class PeerListener {
public:
    PeerListener() {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopbackAddress(0);
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(mFd, 4) != 0) {
            // A constructor cannot use the ASSERT macros, which return from the function, so the
            // failure is recorded and construction goes on.
            ADD_FAILURE() << "no listening socket";
        }
        mPort = localPort(mFd);
    }
    ~PeerListener() { ::close(mFd); }

    std::uint16_t port() const { return mPort; }

    // Both a time-out and a failed accept give a PeerSocket whose isOpen() is false. The
    // close-on-exec flag is asked for again because an accepted socket does not inherit it from
    // the listener.
    PeerSocket accept(int timeoutMs = 3000) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return PeerSocket();
        return PeerSocket(::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int mFd = -1;
    std::uint16_t mPort = 0;
};

// A UDP socket on loopback, on a port the system picks.
class PeerUdp {
public:
    PeerUdp() {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(0);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        mPort = localPort(mFd);
    }
    ~PeerUdp() { ::close(mFd); }

    std::uint16_t port() const { return mPort; }

    // Each frame travels as one datagram. True means that the system took all of it, not that it
    // arrived.
    bool sendTo(std::uint16_t port, const Bytes& frame) {
        sockaddr_in address = loopbackAddress(port);
        return ::sendto(mFd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address),
                        sizeof address) == static_cast<ssize_t>(frame.size());
    }

    // The next datagram of the given type within timeoutMs (others skipped); empty if none.
    Bytes readFrameOfType(std::uint8_t type, int timeoutMs = 3000) {
        // As with TCP, the limit is set once, so datagrams of other types do not prolong the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  end - std::chrono::steady_clock::now())
                                                  .count());
            pollfd p{mFd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return {};
            // A datagram is read in one piece, and recv discards what does not fit: frames for
            // this reader must stay within 600 bytes.
            std::uint8_t datagram[600];
            const ssize_t n = ::recv(mFd, datagram, sizeof datagram, 0);
            // An empty datagram also gives 0 and ends the wait.
            if (n <= 0) return {};
            Bytes frame(datagram, datagram + n);
            if (typeOf(frame) == type) return frame;
        }
    }

private:
    int mFd = -1;
    std::uint16_t mPort = 0;
};

// Polls until done() holds or timeoutMs passed.
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the limit, so a condition that came true during the final sleep still
    // counts, and a limit of 0 still checks once.
    return done();
}

}  // namespace lattice::test
