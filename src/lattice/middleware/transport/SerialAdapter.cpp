/*
 * Carries middleware frames over one serial line by joining the adapter interface to a SerialLink.
 * Outgoing buffers pass straight to the link on the caller's thread, while incoming ones arrive on
 * the link's reader thread and go to the base class under the null address. A new adapter delivers
 * nothing until it is enabled.
 */
#include "lattice/middleware/transport/SerialAdapter.h"

#include <cstring>
#include <new>

#include "lattice/middleware/transport/CommAdapterContext.h"
#include "lattice/middleware/transport/Communication.h"

namespace lattice {

// Read when create opens a link, so a later change affects only adapters created after it.
std::uint16_t gSerialReceiverStackDepth = 384;

const CommAdapter::Traits SerialAdapter::kTraits{
    5000, 5000, Traits::kInitiator | Traits::kNoReconnect,
    static_cast<std::uint8_t>(SerialLink::kLinkHeaderSize), "Serial"};

SerialAdapter::SerialAdapter(ICommAdapterContext* communication)
    : CommAdapter(kTraits, communication) {}

SerialAdapter* SerialAdapter::create(const char* path, std::uint32_t baudRate,
                                     LtSerialDataBits dataBits, LtSerialParity parity,
                                     LtSerialStopBits stopBits, LtSerialFlowControl flowControl,
                                     ICommAdapterContext* communication,
                                     std::uint32_t writeTimeoutMs) {
    if (communication == nullptr && ICommAdapterContext::getDefault() == nullptr) {
        return nullptr;
    }
    std::unique_ptr<SerialAdapter> adapter(new (std::nothrow) SerialAdapter(communication));
    if (!adapter) {
        return nullptr;
    }
    SerialLink::LineSettings settings;
    settings.baudRate = baudRate;
    settings.dataBits = dataBits;
    settings.parity = parity;
    settings.stopBits = stopBits;
    settings.flowControl = flowControl;
    settings.writeTimeoutMs = writeTimeoutMs;
    // The reader thread starts inside open, before mLink is assigned. Its enable token starts at
    // zero, so it waits and cannot call back into the half-built adapter.
    adapter->mLink = SerialLink::open(path, settings, adapter->getBufferPool(), *adapter,
                                      gSerialReceiverStackDepth);
    // On failure the unique_ptr deletes the adapter; on success the caller owns it.
    return adapter->mLink ? adapter.release() : nullptr;
}

SerialAdapter::~SerialAdapter() {
    // No frame may reach the context once this adapter is on its way out.
    mLink.reset();
}

Result SerialAdapter::parseAddress(const char* text, CommAddress& address) {
    if (text != nullptr && text[0] != '\0') {
        return kBadRequest;
    }
    address = NULL_ADDRESS;
    return kOk;
}

Result SerialAdapter::formatAddress(const CommAddress&, std::size_t size, char* buffer) {
    if (size == 0 || buffer == nullptr) {
        return kBadRequest;
    }
    static const char kText[] = "N/A";
    // Cuts the text to fit and leaves room for the terminator: size 3 gives "N/", size 1 an empty
    // string.
    const std::size_t length = size - 1 < sizeof kText - 1 ? size - 1 : sizeof kText - 1;
    std::memcpy(buffer, kText, length);
    buffer[length] = '\0';
    return kOk;
}

Result SerialAdapter::send(const CommAddress&, Buffer* buffer) {
    const Result result = mLink->send(buffer);
    // A buffer the link refuses as malformed returns 400 and leaves the adapter running.
    if (result == kUnavailable) {
        onError();
    }
    return result;
}

Result SerialAdapter::enableAdapter() {
    mLink->enable();
    return kOk;
}

Result SerialAdapter::disableAdapter() {
    // Takes the reader's token back, so a frame still being read is dropped when complete.
    mLink->disable();
    return kOk;
}

// The link forgets the buffer after this call and allocates another, so ownership passes on here.
void SerialAdapter::onFrameReceived(Buffer* buffer) { onDataReceived(NULL_ADDRESS, buffer); }

CommAdapter* Communication::createSerialInterface(const char* path, std::uint32_t baudRate,
                                                  LtSerialDataBits dataBits, LtSerialParity parity,
                                                  LtSerialStopBits stopBits,
                                                  LtSerialFlowControl flowControl) {
    // Uses the default context and write time-out; null without a default context.
    return SerialAdapter::create(path, baudRate, dataBits, parity, stopBits, flowControl);
}

}  // namespace lattice
