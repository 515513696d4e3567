#pragma once

#include <vector>

#include "legacy/device/csp/CspTask.h"

namespace Task {
namespace CSP {

// Writes an address range in chunks of the device's maximum data size; each chunk waits for
// its acknowledgement and is sent again unchanged when none comes in time.
class WriteMemory : public CspTask {
public:
    static constexpr std::uint32_t kMaxChunk = 252;
    static constexpr std::uint32_t kAnswerWait = 3000;

    WriteMemory(Parley::CspMsgId id, std::uint32_t address, const std::uint8_t* data,
                std::uint32_t length, EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::CspPacket& packet) override;

protected:
    std::uint32_t mAddress;
    std::uint32_t mChunkSize = 0;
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
    std::string getName() const override { return "CSP::WriteEEPROM"; }
};

}  // namespace CSP
}  // namespace Task
