/*
 * Fills the packets of a firmware upload: a start block, data chunks and a text message. The tasks
 * keep their own copy of the bytes and write it out in preparePacket, after the base class has
 * prepared the packet. They share fillRequestData, which the file commands use as well, to copy
 * the payload and declare its size.
 */
#include "legacy/device/nsp/NspFirmwareTasks.h"

#include <algorithm>
#include <cstring>

#include "legacy/device/base/NspData.h"

using namespace Parley;

namespace Task {
namespace NSP {

void fillRequestData(NspPacket& packet, std::uint32_t offset, const void* data, std::size_t size,
                     std::uint32_t extra) {
    // An offset at or past the end of the packet leaves no room; without this test the unsigned
    // subtraction would wrap to a huge one.
    const std::size_t room = offset < kNspMaxDataSize ? kNspMaxDataSize - offset : 0;
    const std::size_t fits = std::min(size, room);
    // Skipped when nothing is to be copied, since data may then be null, as with an empty vector.
    if (fits) std::memcpy(packet.data + offset, data, fits);
    // Summed in 64 bits and capped, so an oversized payload still declares an oversized packet
    // instead of wrapping to a small one. Offset 8 with 100 bytes declares 108.
    const std::uint64_t declared = std::uint64_t{offset} + size + extra;
    packet.dataSize = declared > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(declared);
}

namespace {
std::vector<std::uint8_t> copyOf(const std::uint8_t* data, std::uint32_t length) {
    return data ? std::vector<std::uint8_t>(data, data + length) : std::vector<std::uint8_t>();
}
}  // namespace

FirmwareUploadStart::FirmwareUploadStart(const std::uint8_t* data, std::uint32_t length,
                                         EndDevice* device)
    : NspCommandTask(NSP_MSG_ID_FIRMWARE, NSP_MSG_SUBID_FIRMWARE_UPLOAD_START, device),
      mData(copyOf(data, length)) {}

void FirmwareUploadStart::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    NspData::put32(packet.data + 4, static_cast<std::uint32_t>(mData.size()));
    fillRequestData(packet, 8, mData.data(), mData.size());
}

void FirmwareV3UploadStart::preparePacket(NspPacket& packet) {
    // Goes past the parent class to the base, because this start block has no 8-byte prefix with
    // the length.
    NspCommandTask::preparePacket(packet);
    fillRequestData(packet, 0, mData.data(), mData.size());
}

FirmwareUploadData::FirmwareUploadData(const std::uint8_t* data, std::uint32_t length,
                                       EndDevice* device)
    : NspCommandTask(NSP_MSG_ID_FIRMWARE, NSP_MSG_SUBID_FIRMWARE_UPLOAD_DATA, device),
      mData(copyOf(data, length)) {}

void FirmwareUploadData::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    fillRequestData(packet, 0, mData.data(), mData.size());
    // Set after the base call, so the long wait replaces whatever timeout the task had before.
    mTimeout = configuredTimeout(kDataTimeout);
}

void FirmwareMessage::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    // The terminating zero is sent too: a message of 3 characters declares 4 bytes.
    fillRequestData(packet, 0, mMessage.c_str(), mMessage.size() + 1);
    mTimeout = configuredTimeout(kDefaultTimeout);
}

}  // namespace NSP
}  // namespace Task
