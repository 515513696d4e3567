#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// The watch's real serial number (message 11, sub-id 30): the answer's data bytes 9 to 23,
// kept with a terminating zero so the buffer always holds a text of at most 15 characters.
class NspTaskReadDevSerialNumber : public NspCommandTask {
public:
    static constexpr std::size_t kSerialSize = 15;

    explicit NspTaskReadDevSerialNumber(EndDevice* device);

    std::string getName() const override { return "NspTaskReadDevSerialNumber"; }
    void preparePacket(Parley::NspPacket& packet) override;
    bool processResponsePacket(Parley::NspPacket& packet) override;

    // The text up to the first zero byte.
    std::string getSerial() const;
    const std::array<std::uint8_t, kSerialSize + 1>& getBuffer() const { return mSerial; }

private:
    std::array<std::uint8_t, kSerialSize + 1> mSerial{};
};

}  // namespace NSP
}  // namespace Task
