#pragma once

#include <vector>

#include "legacy/device/acw/AcwTask.h"

namespace Task {
namespace ACW {

// Writes an address range in chunks of 27 bytes; a chunk is acknowledged by an answer whose
// count byte is not 0, and sent again unchanged when none comes in time.
class WriteMemory : public AcwTask {
public:
    static constexpr std::uint32_t kChunk = 27;

    WriteMemory(Parley::AcwMsgId id, std::uint32_t address, const std::uint8_t* data,
                std::uint32_t length, EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::AcwPacket& packet) override;

protected:
    std::uint32_t mAddress;
    std::uint32_t mChunk = 0;  // the size of the chunk last sent
    std::uint32_t mRemaining;
    std::uint32_t mWritten = 0;
    std::vector<std::uint8_t> mData;
    std::uint32_t mLength;
    bool mAnswerReceived = false;
};

class WriteEeprom : public WriteMemory {
public:
    WriteEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                EndDevice* device)
        : WriteMemory(6, address, data, length, device) {}
    std::string getName() const override { return "ACW::WriteEEPROM"; }
};

}  // namespace ACW
}  // namespace Task
