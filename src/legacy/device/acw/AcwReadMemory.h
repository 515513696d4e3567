#pragma once

#include "legacy/device/acw/AcwTask.h"
#include "legacy/device/base/ChunkedReadBuffer.h"

namespace Task {
namespace ACW {

// Reads an address range in chunks of 27 bytes, one request per chunk: a chunk that is not
// answered in time ends the task.
class ReadMemory : public AcwTask {
public:
    static constexpr std::uint32_t kChunk = 27;

    ReadMemory(Parley::AcwMsgId id, std::uint32_t address, std::uint32_t length, EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::AcwPacket& packet) override;

    // Copies at most `count` of the bytes received; returns how many it copied.
    std::uint32_t getData(void* destination, std::uint32_t count) const;

protected:
    std::uint32_t mAddress;
    std::uint32_t mNextAddress;
    std::uint32_t mChunkSize = kChunk;
    ChunkedReadBuffer mBuffer;
    bool mAnswerReceived = false;
};

class ReadRam : public ReadMemory {
public:
    ReadRam(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : ReadMemory(2, address, length, device) {}
    std::string getName() const override { return "ACW::ReadRam"; }
};

class ReadEeprom : public ReadMemory {
public:
    ReadEeprom(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : ReadMemory(5, address, length, device) {}
    std::string getName() const override { return "ACW::ReadEeprom"; }
};

}  // namespace ACW
}  // namespace Task
