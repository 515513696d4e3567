#pragma once

#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Parley {

// Cuts packets into frames of at most 54 data bytes, each with a header CRC and a frame CRC,
// and rebuilds them on receipt. A packet goes up whole or not at all.
class UsbFrameProtocol : public ProtocolBase {
public:
    static constexpr const char* kCatalogueName = "UsbFrame";
    static constexpr ProtocolType kProtocolType = PROTOCOL_TYPE_USB_FRAME;
    static constexpr unsigned kMaxFrameData = 54;
    static std::unique_ptr<ProtocolBase> create() { return std::make_unique<UsbFrameProtocol>(64); }

    explicit UsbFrameProtocol(unsigned bufferSize);

    int transmitPacket(ProtocolPacket* packet) override;
    int receivePacket(ProtocolPacket* packet) override;
    void resetReceive() override;

    // Frame slots made or emptied so far: a work count. A first frame announcing many frames
    // costs only the slots that frames actually fill.
    std::uint64_t slotsTouched() const;

private:
    enum class State { WaitFirst, FirstHeader, Data, Trailer, WaitFurther, FurtherHeader };

    // Returns false when a completed packet found no layer above.
    bool receiveByte(uint8_t byte);
    void startHeader(uint8_t marker, State state);
    void headerComplete();
    bool trailerComplete();
    bool deliver();
    void emptySlots();

    mutable std::recursive_mutex mMutex;
    State mState = State::WaitFirst;
    uint8_t mHeader[6] = {};
    uint8_t mTrailer[2] = {};
    uint16_t mCrc = 0xFFFF;
    unsigned mCount = 0;        // bytes of the current part
    unsigned mFrameLength = 0;  // data bytes of the current frame
    unsigned mFrameIndex = 0;   // slot of the current frame
    unsigned mFrameCount = 0;   // announced by the first frame
    unsigned mFramesReceived = 0;
    // Slots by frame number, grown as frames fill them; mFilled lists the slots filled since
    // the last first frame, the only ones a new packet has to empty.
    std::vector<std::vector<uint8_t>> mSlots;
    std::vector<bool> mSlotFilled;
    std::vector<unsigned> mFilled;
    std::uint64_t mSlotsTouched = 0;
    std::vector<uint8_t> mAssembly;
};

}  // namespace Parley
