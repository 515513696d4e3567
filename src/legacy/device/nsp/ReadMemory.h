#pragma once

#include <vector>

#include "legacy/device/base/NspTask.h"

namespace Task {
namespace NSP {

// Reads an address range in chunks of the device's maximum data size. A device that returns
// fewer bytes than asked is asked again for the rest.
class ReadMemory : public NspTask {
public:
    ReadMemory(Parley::NspMsgId id, std::uint8_t subId, std::uint32_t address, std::uint32_t length,
               EndDevice* device);
    ReadMemory(Parley::NspMsgId id, std::uint32_t address, std::uint32_t length, EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::NspPacket& packet) override;

    // Copies at most `count` of the bytes received so far; returns how many it copied.
    std::uint32_t getData(std::uint8_t* destination, std::uint32_t count) const;

protected:
    std::uint8_t mSubId;
    std::uint32_t mAddress;
    std::uint32_t mChunkLimit = 0;
    std::uint32_t mRemaining;
    std::uint32_t mLength;
    std::uint32_t mReceived = 0;
    std::vector<std::uint8_t> mBuffer;
    std::uint16_t mLastPacketNo = 0;
    bool mAnswerReceived = false;
};

class ReadFlash : public ReadMemory {
public:
    ReadFlash(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : ReadMemory(Parley::NSP_MSG_ID_FLASH, address, length, device) {}
    std::string getName() const override { return "NSP::ReadFlash"; }
};

class ReadRam : public ReadMemory {
public:
    ReadRam(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : ReadMemory(Parley::NSP_MSG_ID_RAM, address, length, device) {}
    std::string getName() const override { return "NSP::ReadRam"; }
};

class ReadEeprom : public ReadMemory {
public:
    ReadEeprom(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : ReadMemory(Parley::NSP_MSG_ID_EEPROM, address, length, device) {}
    std::string getName() const override { return "NSP::ReadEeprom"; }
};

class ReadExtFlash : public ReadMemory {
public:
    ReadExtFlash(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : ReadMemory(Parley::NSP_MSG_ID_EXT_FLASH, address, length, device) {}
    std::string getName() const override { return "NSP::ReadExtFlash"; }
};

}  // namespace NSP
}  // namespace Task
