/*
 * Declares the chunked, acknowledged memory write and two variants that differ in message id and
 * reported name. A caller constructs the task, adjusts encryption or sub id if needed, and then
 * runs it.
 */
#pragma once

#include <vector>

#include "legacy/device/base/NspTask.h"

namespace Task {
namespace NSP {

// Writes a copy of the caller's bytes in chunks of the device's maximum data size; each
// chunk counts as written once the device acknowledges it.
class WriteMemory : public NspTask {
public:
    WriteMemory(Parley::NspMsgId id, std::uint32_t address, const std::uint8_t* data,
                std::uint32_t length, EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::NspPacket& packet) override;

    // Read whenever a new chunk is built; a repeated chunk keeps the flags it was first sent with.
    virtual void setEncryption(bool encrypted) { mEncryption = encrypted; }
    // Has to be called before runTask, which copies the sub id into its packet once, while answers
    // are compared with the current value.
    virtual void setSubId(std::uint8_t subId) { mSubId = subId; }

protected:
    std::uint32_t mAddress;
    std::uint32_t mChunkLimit = 0;
    std::uint32_t mRemaining;
    std::uint32_t mWritten = 0;
    std::vector<std::uint8_t> mData;
    // Equals mData.size(), so it is 0 when the caller passed a null pointer, whatever length came
    // with it.
    std::uint32_t mLength;
    bool mAnswerReceived = false;
    bool mEncryption = false;
    std::uint8_t mSubId = Parley::NSP_MSG_SUBID_WRITE;
};

class WriteEeprom : public WriteMemory {
public:
    WriteEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                EndDevice* device)
        : WriteMemory(Parley::NSP_MSG_ID_EEPROM, address, data, length, device) {}
    std::string getName() const override { return "NSP::WriteEeprom"; }
};

class WriteExtFlash : public WriteMemory {
public:
    WriteExtFlash(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                  EndDevice* device)
        : WriteMemory(Parley::NSP_MSG_ID_EXT_FLASH, address, data, length, device) {}
    std::string getName() const override { return "NSP::WriteExtFlash"; }
};

}  // namespace NSP
}  // namespace Task
