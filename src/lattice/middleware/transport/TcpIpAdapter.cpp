#include "lattice/middleware/transport/TcpIpAdapter.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/transport/CommAdapterContext.h"

namespace lattice {

namespace {
// Frames keep arriving while a buffer is in use; the receiver waits for one as long as needed.
constexpr std::uint32_t kReceiveBufferWaitMs = 0x7FFFFFFF;
}  // namespace

const CommAdapter::Traits TcpIpAdapter::kTraits{1000, 1000, CommAdapter::Traits::kInitiator, 0,
                                             "TcpIpCl"};

TcpIpAdapter* TcpIpAdapter::create(ICommAdapterContext* communication) {
    if (!LtIsIpStackInitialized()) {
        return nullptr;
    }
    std::unique_ptr<TcpIpAdapter> adapter(
        new (std::nothrow) TcpIpAdapter(kTraits, communication, nullptr, NULL_ADDRESS));
    return adapter.release();
}

TcpIpAdapter::TcpIpAdapter(const Traits& traits, ICommAdapterContext* communication,
                           LtTcpSocket* socket, const CommAddress& peer)
    : CommAdapter(traits, communication), mSocket(socket), mPeer(peer) {}

TcpIpAdapter::~TcpIpAdapter() { closeConnection(); }

Result TcpIpAdapter::parseIpAddress(const char* text, std::uint16_t defaultPort,
                                    CommAddress& address) {
    if (text == nullptr) {
        return kBadRequest;
    }
    std::size_t length = std::strlen(text);
    std::size_t digits = length;
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') {
        --digits;
    }
    std::size_t hostLength = length;
    std::uint32_t port = defaultPort;
    if (digits > 0 && text[digits - 1] == ':') {
        hostLength = digits - 1;
        port = 0;
        for (std::size_t i = digits; i < length; ++i) {
            port = port * 10 + static_cast<std::uint32_t>(text[i] - '0');
            if (port > 0xFFFF) {
                return kBadRequest;
            }
        }
    }
    if (hostLength > kMaxHostLength) {
        return kNoRoom;
    }
    std::string host(text, hostLength);
    std::uint32_t ip = 0;
    if (!LtIPv4ResolveAddress(host.c_str(), ip)) {
        return kNotFound;
    }
    LtIPv4SocketAddress socketAddress{};
    LtIPv4TcpMakeSocketAddress(socketAddress, ip, static_cast<std::uint16_t>(port));
    address = makeIpAddress(socketAddress);
    return kOk;
}

Result TcpIpAdapter::formatIpAddress(const CommAddress& address, std::size_t size, char* buffer) {
    return LtIPv4FormatSocketAddress(toSocketAddress(address), size, buffer) ? kOk : kBadRequest;
}

CommAddress TcpIpAdapter::makeIpAddress(const LtIPv4SocketAddress& socketAddress) {
    CommAddress address;
    std::memcpy(address.mData, &socketAddress.address, 4);
    std::memcpy(address.mData + 4, &socketAddress.port, 2);
    return address;
}

LtIPv4SocketAddress TcpIpAdapter::toSocketAddress(const CommAddress& address) {
    LtIPv4SocketAddress socketAddress{};
    std::memcpy(&socketAddress.address, address.mData, 4);
    std::memcpy(&socketAddress.port, address.mData + 4, 2);
    return socketAddress;
}

Result TcpIpAdapter::parseAddress(const char* text, CommAddress& address) {
    return parseIpAddress(text, kDefaultPort, address);
}

Result TcpIpAdapter::formatAddress(const CommAddress& address, std::size_t size, char* buffer) {
    return formatIpAddress(address, size, buffer);
}

Result TcpIpAdapter::enableAdapter() { return kOk; }

Result TcpIpAdapter::disableAdapter() { return kOk; }

Result TcpIpAdapter::cancelConnect(const CommAddress&, Result) { return kBadRequest; }

Result TcpIpAdapter::cancelSend(Buffer*, Result) { return kNotImplemented; }

Result TcpIpAdapter::connect(const CommAddress& address) {
    LtTcpSocket* socket = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mSocket != nullptr) {
            return kOk;
        }
        mPeer = address;
        socket = LtIPv4TcpConnect(toSocketAddress(address));
        if (socket == nullptr) {
            return kGatewayTimeout;
        }
        mSocket = socket;
        mFill = 0;
    }
    // Registered without the lock: the receiver thread may be sending on this adapter.
    if (!startWatching()) {
        std::lock_guard<std::mutex> lock(mMutex);
        LtIPv4TcpCloseSocket(mSocket);
        mSocket = nullptr;
        return kNoRoom;
    }
    return kOk;
}

Result TcpIpAdapter::closeConnection() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mSocket == nullptr) {
            return kGone;
        }
    }
    // Unregistered before the socket is closed, and without the lock, which a frame handled on
    // the receiver thread may need to answer; afterwards no more data of it is delivered.
    mWatch.stop();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSocket == nullptr) {
        return kGone;  // another caller closed it meanwhile
    }
    LtIPv4TcpCloseSocket(mSocket);
    mSocket = nullptr;
    return kOk;
}

Result TcpIpAdapter::disconnect(const CommAddress&) { return closeConnection(); }

Result TcpIpAdapter::send(const CommAddress&, Buffer* buffer) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSocket == nullptr || buffer == nullptr) {
        return kUnavailable;
    }
    return LtIPv4TcpSend(mSocket, buffer->getPayload(), buffer->mLength) ? kOk : kUnavailable;
}

void TcpIpAdapter::error() {
    if (!tryAddReference()) {
        return;  // being destroyed: its destructor closes the socket
    }
    // A failed socket stays readable: closed, so the receiver does not report it every pass.
    closeConnection();
    onError();
    releaseReference();
}

bool TcpIpAdapter::receive() {
    // Handling a frame, or the end of the link, may close and free this adapter: the reference
    // keeps it until the call is over.
    if (!tryAddReference()) {
        return true;
    }
    // One read per call, whatever it brings: the receiver thread serves every IP link.
    std::uint32_t length = static_cast<std::uint32_t>(kReceiveAreaSize - mFill);
    if (!LtIPv4TcpRecv(mSocket, mArea + mFill, length)) {
        error();
    } else if (length == 0) {
        disconnect(NULL_ADDRESS);
    } else {
        mFill += static_cast<std::size_t>(length);
        splitFrames();
    }
    releaseReference();
    return true;
}

bool TcpIpAdapter::isConnected() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSocket != nullptr;
}

void TcpIpAdapter::splitFrames() {
    std::size_t start = 0;
    while (start < mFill) {
        const std::uint8_t* frame = mArea + start;
        std::size_t available = mFill - start;
        if (frame[0] != DataMessageHeader::kStartByte) {
            start = mFill;  // out of step with the stream: drop what is here
            break;
        }
        if (available < DataMessageHeader::kSize) {
            break;
        }
        std::size_t length = DataMessageHeader::getPayloadLength(frame) + DataMessageHeader::kSize;
        if (length > DataMessageHeader::kMaxFrameSize) {
            start = mFill;
            break;
        }
        if (available < length) {
            break;
        }
        deliver(frame, length);
        start += length;
        if (!isConnected()) {
            start = mFill;
            break;
        }
    }
    std::memmove(mArea, mArea + start, mFill - start);
    mFill -= start;
}

void TcpIpAdapter::deliver(const std::uint8_t* frame, std::size_t length) {
    Buffer* buffer = getBufferPool().allocate(IBufferPool::CommReceive, 0, kReceiveAreaSize,
                                              kReceiveBufferWaitMs);
    if (buffer == nullptr) {
        return;
    }
    std::memcpy(buffer->getPayload(), frame, length);
    buffer->mLength = static_cast<std::uint16_t>(length);
    onDataReceived(mPeer, buffer);
}

}  // namespace lattice
