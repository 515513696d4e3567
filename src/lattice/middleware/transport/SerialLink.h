#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

// One serial line carrying middleware frames, each behind an 8-byte link header (a sync byte
// and seven zeros) so that a reader joining mid-stream or after noise finds the next frame.
// A reader thread delivers whole frames while the link is enabled.
class SerialLink {
public:
    static constexpr std::uint8_t kSyncByte = 211;
    static constexpr std::uint32_t kLinkHeaderSize = 8;
    static constexpr std::uint32_t kHeaderBytes =
        kLinkHeaderSize + static_cast<std::uint32_t>(DataMessageHeader::kSize);
    static constexpr std::uint32_t kMaxFrameSize =
        static_cast<std::uint32_t>(DataMessageHeader::kMaxFrameSize);

    // Where received frames go: a buffer whose payload is one frame (8 bytes reserved in front),
    // handed over to the receiver. Called on the reader thread.
    class IReceiver {
    public:
        virtual ~IReceiver() = default;
        virtual void onFrameReceived(Buffer* buffer) = 0;
    };

    struct LineSettings {
        std::uint32_t baudRate = 512000;
        LtSerialDataBits dataBits = LT_SERIAL_DATA_BITS_8;
        LtSerialParity parity = LT_SERIAL_PARITY_NONE;
        LtSerialStopBits stopBits = LT_SERIAL_STOP_BITS_ONE;
        LtSerialFlowControl flowControl = LT_SERIAL_FLOW_CONTROL_NONE;
        // Silence inside a frame longer than this abandons the frame.
        std::uint32_t readTimeoutMs = 1000;
        // A frame the line does not take whole within this fails (a peer that stopped reading).
        std::uint32_t writeTimeoutMs = kLtSerialDefaultWriteTimeoutMs;
    };

    // Opens the port and starts the reader (disabled). Null when the port cannot be opened or
    // no thread or semaphore can be made.
    static std::unique_ptr<SerialLink> open(const char* path, const LineSettings& settings,
                                            IBufferPool& pool, IReceiver& receiver,
                                            std::uint16_t stackSize);

    // Stops and joins the reader (which may take one read time-out), drains and closes the port.
    ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    void enable();
    // Waits until the reader is between frames.
    void disable();

    // Writes the link header into the 8 bytes reserved in front of the frame and sends both:
    // 200, 503 when the write fails or the line did not take the frame within the write
    // time-out, 400 for a buffer without the reserve or a frame length outside 6..512.
    Result send(Buffer* buffer);

    // Frames abandoned because the line fell silent inside them.
    std::uint64_t abandonedFrames() const { return mAbandoned.load(); }

private:
    SerialLink(LtSerialPort* port, IBufferPool& pool, IReceiver& receiver);

    static void threadEntry(void* argument);
    void threadFunc();
    bool stopping() const;
    // Reads until count bytes are held; false when a read fails or the line fell silent.
    bool fill(std::uint8_t* data, std::uint32_t& held, std::uint32_t count);

    LtSerialPort* mPort;
    IBufferPool& mPool;
    IReceiver& mReceiver;
    LtSemaphore* mEnableToken = nullptr;
    LtThread* mReader = nullptr;
    std::atomic<bool> mClosing{false};
    std::atomic<bool> mEnabled{false};  // enable() and disable() each act once per change
    std::atomic<std::uint64_t> mAbandoned{0};
    std::mutex mSendMutex;
};

}  // namespace lattice
