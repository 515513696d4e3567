#pragma once

#include <cstdint>
#include <string>

#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/device/nsp/ReadMemory.h"
#include "legacy/device/nsp/WriteMemory.h"

// The watch-data commands (message 11) of the SkyCuff accessory's custom-mode store and of
// the SGEE ephemeris of the accessory and of older Wren firmware.
namespace Task {
namespace NSP {

// The custom-mode store is one BXml image, read from its start.
class NspTaskReadCustomModes : public ReadMemory {
public:
    static constexpr std::uint32_t kLength = 10240;
    explicit NspTaskReadCustomModes(EndDevice* device)
        : ReadMemory(Parley::NSP_MSG_ID_APP_CUSTOM, 14, 0, kLength, device) {}
    std::string getName() const override { return "NspTaskReadCustomModes"; }
};

class NspTaskEraseCustomModes : public WatchCommand {
public:
    explicit NspTaskEraseCustomModes(EndDevice* device)
        : WatchCommand(15, "NspTaskEraseCustomModes", device) {}
};

class NspTaskWriteCustomModes : public WriteMemory {
public:
    NspTaskWriteCustomModes(const std::uint8_t* data, std::uint32_t length, EndDevice* device)
        : WriteMemory(Parley::NSP_MSG_ID_APP_CUSTOM, 0, data, length, device) {
        setSubId(16);
    }
    std::string getName() const override { return "NspTaskWriteCustomModes"; }
};

// Takes the written image into use.
class NspTaskValidateCustomModes : public WatchCommand {
public:
    explicit NspTaskValidateCustomModes(EndDevice* device)
        : WatchCommand(17, "NspTaskValidateCustomModes", device) {}
};

// The ephemeris data from address 0; the receiver takes its time over each packet.
class NspTaskWriteSgee : public WriteMemory {
public:
    static constexpr std::uint32_t kPacketTimeout = 30000;
    NspTaskWriteSgee(const std::uint8_t* data, std::uint32_t length, EndDevice* device)
        : WriteMemory(Parley::NSP_MSG_ID_APP_CUSTOM, 0, data, length, device) {
        setSubId(18);
    }
    std::string getName() const override { return "NspTaskWriteSgee"; }
    void preparePacket(Parley::NspPacket& packet) override;
};

class NspTaskActivateSgee : public WatchCommand {
public:
    explicit NspTaskActivateSgee(EndDevice* device)
        : WatchCommand(20, "NspTaskActivateSgee", device) {}
};

}  // namespace NSP
}  // namespace Task
