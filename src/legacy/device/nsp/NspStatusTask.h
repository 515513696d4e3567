#pragma once

#include <array>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// A command whose acknowledgement carries a few status bytes. An answer without the bytes
// its readers use is not taken; what an answer holds beyond them up to the kept size is
// copied, and the rest stays zero.
class NspStatusTask : public NspCommandTask {
public:
    NspStatusTask(Parley::NspMsgId id, std::uint8_t subId, std::uint32_t needed, EndDevice* device)
        : NspCommandTask(id, subId, device), mNeeded(needed) {}

    bool processResponsePacket(Parley::NspPacket& packet) override;

    // The kept answer bytes.
    const std::array<std::uint8_t, 8>& getData() const { return mData; }

protected:
    std::uint32_t mKept = 8;

private:
    std::uint32_t mNeeded;
    std::array<std::uint8_t, 8> mData{};
};

class AppStatus : public NspStatusTask {
public:
    AppStatus(Parley::NspMsgId id, std::uint8_t subId, EndDevice* device)
        : NspStatusTask(id, subId, 5, device) {}
    std::string getName() const override { return "NSP::AppStatus"; }
    // The value of bytes 0-3 and whether byte 4 is 0.
    std::uint32_t getValue() const;
    bool getFlag() const { return getData()[4] == 0; }
};

class GetBatteryStatus : public NspStatusTask {
public:
    explicit GetBatteryStatus(EndDevice* device)
        : NspStatusTask(Parley::NSP_MSG_ID_SET, Parley::NSP_MSG_SUBID_GET_BATTERY_STATUS, 2,
                        device) {
        mKept = 4;
    }
    std::string getName() const override { return "NSP::GetBatteryStatus"; }
    // Byte 1, in percent, capped at 100.
    int getLevel() const { return getData()[1] > 100 ? 100 : getData()[1]; }
};

}  // namespace NSP
}  // namespace Task
