#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/SerialLink.h"

namespace lattice {

// Stack size given to serial link reader threads; set by initialize.
extern std::uint16_t gSerialReceiverStackDepth;

// Middleware frames over one serial line (a USB CDC device or a plain port). The line is always
// there, so connecting and disconnecting do nothing; its one route has the null address.
class SerialAdapter final : public CommAdapter, private SerialLink::IReceiver {
public:
    static const Traits kTraits;

    // Opens the port and starts the reader; null when the port cannot be opened. Reports to
    // communication, or to the default context when none is given. A frame the line does not
    // take within writeTimeoutMs fails the link (see send).
    static SerialAdapter* create(const char* path, std::uint32_t baudRate,
                                 LtSerialDataBits dataBits, LtSerialParity parity,
                                 LtSerialStopBits stopBits, LtSerialFlowControl flowControl,
                                 ICommAdapterContext* communication = nullptr,
                                 std::uint32_t writeTimeoutMs = kLtSerialDefaultWriteTimeoutMs);
    // Stops the reader (up to one read time-out) and closes the port.
    ~SerialAdapter() override;

    // Only the absent or empty text: the null address.
    Result parseAddress(const char* text, CommAddress& address) override;
    Result formatAddress(const CommAddress& address, std::size_t size, char* buffer) override;
    Result connect(const CommAddress&) override { return kOk; }
    Result cancelConnect(const CommAddress&, Result) override { return kBadRequest; }
    Result disconnect(const CommAddress&) override { return kOk; }
    // Synchronous: 200 written, 503 when the write failed or ran out of time; then the link has
    // failed (the adapter in error, its routes disabled) until it is enabled again, so a peer
    // that stopped reading holds the sender one write time-out, not every frame.
    Result send(const CommAddress& address, Buffer* buffer) override;
    Result cancelSend(Buffer*, Result) override { return kNotImplemented; }
    Result enableAdapter() override;
    // Waits until the reader is between frames.
    Result disableAdapter() override;

private:
    explicit SerialAdapter(ICommAdapterContext* communication);

    void onFrameReceived(Buffer* buffer) override;

    std::unique_ptr<SerialLink> mLink;
};

}  // namespace lattice
