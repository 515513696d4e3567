#pragma once

#include <string>
#include <vector>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// The start block of a firmware upload, behind an 8-byte prefix whose bytes 4-7 give its
// length.
class FirmwareUploadStart : public NspCommandTask {
public:
    FirmwareUploadStart(const std::uint8_t* data, std::uint32_t length, EndDevice* device);
    std::string getName() const override { return "Nsp::FirmwareUploadStart"; }
    void preparePacket(Parley::NspPacket& packet) override;

protected:
    std::vector<std::uint8_t> mData;
};

// The start block of the third image format, sent as it is.
class FirmwareV3UploadStart : public FirmwareUploadStart {
public:
    using FirmwareUploadStart::FirmwareUploadStart;
    std::string getName() const override { return "Nsp::FirmwareV3UploadData"; }
    void preparePacket(Parley::NspPacket& packet) override;
};

// One chunk of the image; the device takes long to store it, so each wait is two minutes
// unless the settings say otherwise.
class FirmwareUploadData : public NspCommandTask {
public:
    static constexpr std::uint32_t kDataTimeout = 120000;

    FirmwareUploadData(const std::uint8_t* data, std::uint32_t length, EndDevice* device);
    std::string getName() const override { return "Nsp::FirmwareUploadData"; }
    void preparePacket(Parley::NspPacket& packet) override;

private:
    std::vector<std::uint8_t> mData;
};

class FirmwareMessage : public NspCommandTask {
public:
    FirmwareMessage(const std::string& message, EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_FIRMWARE, 2, device), mMessage(message) {}
    std::string getName() const override { return "Nsp::FirmwareMessage"; }
    void preparePacket(Parley::NspPacket& packet) override;

private:
    std::string mMessage;
};

class FirmwareUploadFinished : public NspCommandTask {
public:
    explicit FirmwareUploadFinished(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_FIRMWARE, 3, device) {}
    std::string getName() const override { return "NSP::FirmwareUploadFinished"; }
};

// Copies `size` bytes to the packet's data at `offset` and declares offset + size + `extra`
// bytes. What does not fit a packet is not copied; the protocol layer then refuses the
// oversized packet, which ends the task with a protocol error.
void fillRequestData(Parley::NspPacket& packet, std::uint32_t offset, const void* data,
                     std::size_t size, std::uint32_t extra = 0);

}  // namespace NSP
}  // namespace Task
