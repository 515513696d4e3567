/*
 * Builds and reads the hello body in which a peer states its protocol versions. Writing and
 * reading use the same fixed offsets, so a change to one needs the same change in the other; the
 * check then judges the version fields of a filled message.
 */
#include "lattice/middleware/protocol/HelloMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lattice {
namespace {

constexpr char kBuildId[] = "00000000";

struct VersionRecord {
    std::uint8_t bytes[kLatticeVersionSize] = {4, 1, 2, 0, 0, 0, 0, 0};

    // The build bytes are replaced only when all four hex pairs parse; otherwise they stay zero.
    VersionRecord() {
        unsigned build[4] = {};
        if (std::sscanf(kBuildId, "%02x%02x%02x%02x", &build[0], &build[1], &build[2], &build[3]) ==
            4) {
            for (int i = 0; i < 4; ++i) {
                bytes[4 + i] = static_cast<std::uint8_t>(build[i]);
            }
        }
    }
};

}  // namespace

const std::uint8_t* GetLatticeVersion() {
    static const VersionRecord record;
    return record.bytes;
}

std::uint8_t HelloMessage::linkFlagsOf(std::uint8_t adapterFlags) {
    // Adapter flags 0x05 give 1 | 2 | 4 = 7, while 0x0D gives 3.
    return static_cast<std::uint8_t>((adapterFlags & 0x01) | (adapterFlags & 0x04) >> 1 |
                                     ((adapterFlags & 0x08) == 0 ? 0x04 : 0));
}

void HelloMessage::write(std::uint8_t* out) const {
    // Also zeroes bytes 24 to 31, which no field fills.
    std::memset(out, 0, kSize);
    out[0] = version;
    out[1] = highestVersion;
    out[2] = routeByte;
    std::memcpy(out + 3, serial.getData(), KelvorSerial::kSize);
    std::memcpy(out + 15, latticeVersion, kLatticeVersionSize);
    out[23] = linkFlags;
}

bool HelloMessage::read(const std::uint8_t* in, std::size_t length, HelloMessage& out) {
    if (in == nullptr || length < kSize) {
        return false;
    }
    out.version = in[0];
    out.highestVersion = in[1];
    out.routeByte = in[2];
    std::memcpy(out.serial.getData(), in + 3, KelvorSerial::kSize);
    std::memcpy(out.latticeVersion, in + 15, kLatticeVersionSize);
    out.linkFlags = in[23];
    return true;
}

Result HelloMessage::check(std::uint8_t& negotiatedVersion) const {
    // Tested first, so a peer with version 8 and highest version 10 gets kVersionNotSupported.
    // negotiatedVersion is set only on success.
    if (highestVersion > kHighestVersion) {
        return kVersionNotSupported;
    }
    if (version < kHighestVersion) {
        return kUpgradeRequired;
    }
    negotiatedVersion = std::min(version, kHighestVersion);
    return kOk;
}

}  // namespace lattice
