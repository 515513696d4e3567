// The KFL operations of an NSP end device and the handler of the watch's own path requests,
// as NspTaskAnswers runs them: the device's answers come from the input as for the tasks, and
// each request the watch sends is a packet whose header, flags and data the input chooses.
#pragma once

#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzDescriptorLibrary.h"
#include "core/common/Json.h"
#include "core/common/Settings.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/device/nspdevice/NspRequestHandler.h"
#include "legacy/parley/protocols/NspHost.h"

namespace nspkfl {

constexpr const char* kSerial = "FUZZ0001";

class FuzzNspDevice : public NspEndDevice {
public:
    using NspEndDevice::NspEndDevice;
    std::string getDeviceFamily() override { return "fuzz"; }
    bool binKflChunkMustFitIntoOneNspPacket() override { return mustFit; }
    bool mustFit = false;
};

// A descriptor message: two settings and the logbook with its entries.
inline std::vector<std::uint8_t> descriptorBlob() {
    return fuzzsupport::descriptorBlob({{1, "<PTH>kfl.DeviceSettings.Volume\n<FRM>uint8\n"},
                                        {2, "<PTH>kfl.DeviceSettings.Name\n<FRM>utf8\n"},
                                        {3, "<PTH>kfl.DeviceLogBook\n<FRM>none\n"},
                                        {4, "<PTH>kfl.DeviceLogBook.Summary.Count\n<FRM>uint16\n"},
                                        {5, "<PTH>kfl.DeviceLogBook.Summary.Entries[Entry\n"},
                                        {6, "<PTH>]\n"},
                                        {7, "<PTH>Entry.LogId\n<FRM>utf8\n"},
                                        {8, "<PTH>Entry.Header.Duration\n<FRM>uint32\n"}});
}

// The log library holding the descriptors of the fuzz device's version 1.6.10, so a device of
// that version loads them without traffic.
class Library {
public:
    Library() {
        // Transfers of the request handler run on the real clock: no long waits.
        Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 2);
    }

private:
    fuzzsupport::DescriptorLibrary mLibrary{"kdx-fuzz-kfl", kSerial, "1.6.10", "1.0.0",
                                            descriptorBlob()};
};

inline bool answerCallback(void*, bool, const std::string&, std::string& answer) {
    answer = "<kfl><DeviceSettings><Volume>3</Volume><Name>" + std::string(60, 'x') +
             "</Name></DeviceSettings></kfl>";
    return true;
}

// Runs one KFL operation, chosen by the next input byte, on an NSP end device of `host`.
// `next` gives input bytes; `deliver` hands a request packet to a function the way the host
// would, with the bytes past its data out of reach.
template <typename Input, typename Deliver>
void runKflOperation(Input& input, const std::shared_ptr<Parley::NspHost>& host, Timer::Clock clock,
                     Deliver deliver) {
    static Library library;
    const std::uint8_t choice = input.byte();
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Fuzz", 4);
    std::memcpy(info.serial, kSerial, std::strlen(kSerial));
    // Major 255 never takes descriptors from the library: they come from the input.
    info.swVersion.major = (choice & 0x80) ? 255 : 1;
    info.swVersion.minor = 6;
    info.swVersion.patch = 10;
    info.maxDataSize = (choice & 0x40) ? 64 : 1024;
    FuzzNspDevice device(info, host);
    device.setTaskClock(std::move(clock));
    device.mustFit = (choice & 0x20) != 0;
    std::string reply;
    switch (choice & 0x07) {
        case 0:
            device.loadDescriptor(true);
            break;
        case 1:
            device.getKflData("<kfl.DeviceSettings.Volume/>", reply);
            break;
        case 2:
            device.getKflData("<kfl.DeviceSettings/>", reply);
            break;
        case 3:
            device.setKflData("<kfl><DeviceSettings><Volume>5</Volume><Name>" +
                                  std::string(120, 'n') + "</Name></DeviceSettings></kfl>",
                              reply);
            break;
        case 4:
            device.loadKbemLogbook(reply, ltjson::Json::object{{"StartAfterId", 0}});
            break;
        default: {
            NspRequestHandler handler;
            if (choice & 0x08) {
                handler.mCallback = &answerCallback;
            }
            while (!input.empty()) {
                Parley::NspPacket packet;
                packet.id = (input.byte() & 1) ? 18 : input.byte();
                packet.subId = input.byte();
                packet.flags = input.byte();
                packet.errorFlags = input.byte();
                packet.connectionId = input.word();
                packet.packetNumber = input.word();
                const std::size_t wanted = input.word() % (Parley::kNspMaxDataSize + 1);
                std::size_t held = 0;
                while (held < wanted && !input.empty()) packet.data[held++] = input.byte();
                packet.dataSize = static_cast<std::uint32_t>(held);
                // Listening afresh for each request: stopping waits for its answer's transfer,
                // which reads the input on its own thread.
                if (!handler.startListening(&device)) break;
                deliver(handler, packet);
                handler.stopListening();
            }
            break;
        }
    }
}

}  // namespace nspkfl
