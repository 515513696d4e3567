#pragma once

#include <vector>

#include "legacy/device/csp/CspTask.h"

namespace Task {
namespace CSP {

// Reads a mixture table: the first answer of at least 4 data bytes is kept, as far as the
// buffer of the asked length holds it.
class ReadMixtures : public CspTask {
public:
    static constexpr std::uint32_t kAnswerWait = 2000;

    ReadMixtures(Parley::CspMsgId id, std::uint32_t length, EndDevice* device);

    int runTask() override;
    void preparePacket(Parley::CspPacket& packet) override;
    bool processResponsePacket(Parley::CspPacket& packet) override;

    // Copies at most `count` of the bytes received; returns how many it copied.
    std::uint32_t getData(void* destination, std::uint32_t count) const;

private:
    std::uint32_t mLength;
    std::uint32_t mRemaining;
    std::uint32_t mReceived = 0;
    std::vector<std::uint8_t> mBuffer;
};

// Writes a mixture table in one request. Tables above 255 bytes do not fit the one-byte data
// length and end the task with TASK_RESULT_ERROR before anything is sent.
class WriteMixtures : public CspTask {
public:
    static constexpr std::uint32_t kMaxData = 255;

    WriteMixtures(Parley::CspMsgId id, const std::uint8_t* data, std::uint32_t length,
                  EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::CspPacket& packet) override;

private:
    std::vector<std::uint8_t> mData;
};

class ReadOcMixtures : public ReadMixtures {
public:
    ReadOcMixtures(std::uint32_t length, EndDevice* device) : ReadMixtures(48, length, device) {}
    std::string getName() const override { return "CSP::ReadOcMixtures"; }
};

class ReadCcMixtures : public ReadMixtures {
public:
    ReadCcMixtures(std::uint32_t length, EndDevice* device) : ReadMixtures(56, length, device) {}
    std::string getName() const override { return "CSP::ReadCcMixtures"; }
};

class WriteOcMixtures : public WriteMixtures {
public:
    WriteOcMixtures(const std::uint8_t* data, std::uint32_t length, EndDevice* device)
        : WriteMixtures(49, data, length, device) {}
    std::string getName() const override { return "CSP::WriteOcMixtures"; }
};

class WriteCcMixtures : public WriteMixtures {
public:
    WriteCcMixtures(const std::uint8_t* data, std::uint32_t length, EndDevice* device)
        : WriteMixtures(57, data, length, device) {}
    std::string getName() const override { return "CSP::WriteCcMixtures"; }
};

}  // namespace CSP
}  // namespace Task
