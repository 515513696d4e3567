#include "lattice/middleware/transport/SerialLink.h"

#include <cstring>
#include <new>

namespace lattice {

namespace {

constexpr LtThreadPriority kReaderPriority = 1;
// Short enough for a prompt stop, long enough not to spin while the pool is exhausted.
constexpr std::uint32_t kAllocationWaitMs = 100;
// A port that fails every read (a device unplugged) must not make the reader spin.
constexpr std::uint32_t kReadErrorPauseMs = 50;

}  // namespace

SerialLink::SerialLink(LtSerialPort* port, IBufferPool& pool, IReceiver& receiver)
    : mPort(port), mPool(pool), mReceiver(receiver) {}

std::unique_ptr<SerialLink> SerialLink::open(const char* path, const LineSettings& settings,
                                             IBufferPool& pool, IReceiver& receiver,
                                             std::uint16_t stackSize) {
    LtSerialPort* port = LtSerialOpen(path, settings.baudRate, settings.dataBits, settings.parity,
                                      settings.stopBits, settings.flowControl,
                                      settings.readTimeoutMs, settings.writeTimeoutMs);
    if (port == nullptr) {
        return nullptr;
    }
    std::unique_ptr<SerialLink> link(new (std::nothrow) SerialLink(port, pool, receiver));
    if (!link) {
        LtSerialClose(port);
        return nullptr;
    }
    link->mEnableToken = LtSemaphoreCreate(0, 1);
    if (link->mEnableToken == nullptr) {
        return nullptr;
    }
    link->mReader = LtThreadCreate("Serial", stackSize, kReaderPriority, &threadEntry, link.get());
    if (link->mReader == nullptr) {
        return nullptr;
    }
    return link;
}

SerialLink::~SerialLink() {
    mClosing = true;
    if (mEnableToken != nullptr) {
        // A reader waiting for the token must run to see that it has to end.
        LtSemaphoreRelease(mEnableToken);
    }
    if (mReader != nullptr) {
        LtThreadDelete(mReader);
    }
    LtSerialClose(mPort);
    if (mEnableToken != nullptr) {
        LtSemaphoreDelete(mEnableToken);
    }
}

void SerialLink::enable() {
    if (!mEnabled.exchange(true)) {
        LtSemaphoreRelease(mEnableToken);
    }
}

// A second disable (a failed write's on top of a caller's) must not wait for a token that the
// first one holds.
void SerialLink::disable() {
    if (mEnabled.exchange(false)) {
        LtSemaphoreWait(mEnableToken);
    }
}

Result SerialLink::send(Buffer* buffer) {
    if (buffer == nullptr || buffer->mReserve < kLinkHeaderSize ||
        buffer->mLength < DataMessageHeader::kSize || buffer->mLength > kMaxFrameSize) {
        return kBadRequest;
    }
    std::uint8_t* header = buffer->getPayload() - kLinkHeaderSize;
    header[0] = kSyncByte;
    std::memset(header + 1, 0, kLinkHeaderSize - 1);
    std::lock_guard<std::mutex> lock(mSendMutex);
    return LtSerialSend(mPort, header, buffer->mLength + kLinkHeaderSize) ? 200 : 503;
}

void SerialLink::threadEntry(void* argument) { static_cast<SerialLink*>(argument)->threadFunc(); }

bool SerialLink::stopping() const { return mClosing || LtThreadIsCurrentThreadTerminating(); }

bool SerialLink::fill(std::uint8_t* data, std::uint32_t& held, std::uint32_t count) {
    while (held < count) {
        std::uint32_t length = count - held;
        if (!LtSerialReceive(mPort, data + held, length)) {
            LtThreadSleepMs(kReadErrorPauseMs);
            return false;
        }
        held += length;
        // The port returns short only after its read time-out of silence: the frame is
        // abandoned (a silent line between frames is not counted).
        if (held < count) {
            if (held > 0) {
                ++mAbandoned;
            }
            return false;
        }
    }
    return true;
}

void SerialLink::threadFunc() {
    Buffer* buffer = nullptr;
    std::uint32_t held = 0;
    while (!stopping()) {
        if (buffer == nullptr) {
            buffer = mPool.allocate(IBufferPool::CommReceive, kLinkHeaderSize, kMaxFrameSize,
                                    kAllocationWaitMs);
            if (buffer == nullptr) {
                continue;
            }
            held = 0;
        }
        std::uint8_t* data = buffer->getData();

        if (held == 0) {
            if (!LtSemaphoreTryWait(mEnableToken, 0)) {
                mPool.free(buffer);
                buffer = nullptr;
                LtSemaphoreWait(mEnableToken);
                LtSemaphoreRelease(mEnableToken);
                continue;
            }
            LtSemaphoreRelease(mEnableToken);
        }

        if (!fill(data, held, kHeaderBytes)) {
            held = 0;
            continue;
        }

        const std::uint32_t payloadLength =
            DataMessageHeader::getPayloadLength(data + kLinkHeaderSize);
        if (data[0] == kSyncByte &&
            payloadLength + kHeaderBytes <= kMaxFrameSize + kLinkHeaderSize) {
            buffer->mReserve = kLinkHeaderSize;
            buffer->mLength = static_cast<std::uint16_t>(payloadLength + DataMessageHeader::kSize);
            const bool complete = fill(data, held, payloadLength + kHeaderBytes);
            held = 0;
            if (!complete) {
                continue;  // the buffer is kept for the next frame
            }
            if (stopping()) {
                break;
            }
            // A frame that was already being read when the link was disabled is dropped.
            if (!LtSemaphoreTryWait(mEnableToken, 0)) {
                continue;
            }
            LtSemaphoreRelease(mEnableToken);
            mReceiver.onFrameReceived(buffer);
            buffer = nullptr;
            continue;
        }

        // Resynchronise on the next sync byte within what is held.
        const void* sync = std::memchr(data + 1, kSyncByte, held - 1);
        if (sync == nullptr) {
            held = 0;
        } else {
            const std::uint32_t from =
                static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(sync) - data);
            std::memmove(data, data + from, held - from);
            held -= from;
        }
    }
    mPool.free(buffer);
}

}  // namespace lattice
