#pragma once

#include "legacy/device/acw/AcwTask.h"
#include "legacy/device/base/ChunkedReadBuffer.h"

namespace Task {
namespace ACW {

// Reads one stored dive profile in parts of 32 bytes; a shorter part, an empty one included,
// is the last (the empty copy that the host adds after each poll is told apart by its place,
// see processResponsePacket). The request is repeated only while no part has come; a silence
// after a part fails the read. While it runs the host allows the device a long silence,
// afterwards a short one.
class ReadProfile : public AcwTask {
public:
    static constexpr std::uint32_t kBufferSize = 8192;
    static constexpr std::uint32_t kPart = 32;
    static constexpr unsigned kReadingDeviceTimeout = 90000;
    static constexpr unsigned kIdleDeviceTimeout = 4000;

    // The integer is not used; drivers pass one.
    ReadProfile(Parley::AcwMsgId id, int& unused, EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::AcwPacket& packet) override;

    // Copies at most `count` of the bytes received; returns how many it copied.
    std::uint32_t getData(void* destination, std::uint32_t count) const;

protected:
    ChunkedReadBuffer mBuffer;
    std::uint32_t mPartSize = kPart;
    bool mAnswerReceived = false;
    bool mLastReplyEmpty = false;
};

class ReadFirstProfile : public ReadProfile {
public:
    ReadFirstProfile(int& unused, EndDevice* device) : ReadProfile(8, unused, device) {}
    std::string getName() const override { return "ACW::ReadFirstProfile"; }
};

class ReadNextProfile : public ReadProfile {
public:
    ReadNextProfile(int& unused, EndDevice* device) : ReadProfile(9, unused, device) {}
    std::string getName() const override { return "ACW::ReadNextProfile"; }
};

}  // namespace ACW
}  // namespace Task
