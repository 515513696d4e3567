#pragma once

#include <cstdint>
#include <string>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// Closes a raw write of a binary area (message 11, sub-id 24): the area's address, four
// reserved bytes and the checksum text of the area as written, which the watch keeps.
class NspTaskWritePmemRawFinalizeWithChecksum : public NspCommandTask {
public:
    // The longest checksum text the payload carries.
    static constexpr std::size_t kMaxChecksumLength = 1024;

    explicit NspTaskWritePmemRawFinalizeWithChecksum(EndDevice* device);

    std::string getName() const override { return "NspTaskWritePmemRawFinalizeWithChecksum"; }
    void preparePacket(Parley::NspPacket& packet) override;

    void setAddress(std::uint32_t address) { mAddress = address; }
    void setChecksum(const std::string& checksum) { mChecksum = checksum; }

private:
    std::uint32_t mAddress = 0;
    std::string mChecksum;
};

}  // namespace NSP
}  // namespace Task
