#pragma once

#include "legacy/device/base/ChunkedReadBuffer.h"
#include "legacy/device/csp/CspTask.h"

namespace Task {
namespace CSP {

// Reads an address range in chunks of the device's maximum data size, one request per chunk.
// A chunk's answer echoes the address asked for; an answer for any other address (a late one
// for an earlier request) is not taken.
class ReadMemory : public CspTask {
public:
    // The block header and the chunk must fit the one-byte data length.
    static constexpr std::uint32_t kMaxChunk = 252;
    static constexpr std::uint32_t kAnswerWait = 2000;

    ReadMemory(Parley::CspMsgId id, std::uint32_t address, std::uint32_t length, EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::CspPacket& packet) override;

    // Copies at most `count` of the bytes received; returns how many it copied.
    std::uint32_t getData(void* destination, std::uint32_t count) const;

protected:
    std::uint32_t mAddress;
    std::uint32_t mNextAddress;
    std::uint32_t mChunkSize = 0;
    ChunkedReadBuffer mBuffer;
    bool mAnswerReceived = false;
};

class ReadRam : public ReadMemory {
public:
    ReadRam(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : ReadMemory(2, address, length, device) {}
    std::string getName() const override { return "CSP::ReadRam"; }
};

class ReadEeprom : public ReadMemory {
public:
    ReadEeprom(std::uint32_t address, std::uint32_t length, EndDevice* device)
        : ReadMemory(5, address, length, device) {}
    std::string getName() const override { return "CSP::ReadEeprom"; }
};

}  // namespace CSP
}  // namespace Task
