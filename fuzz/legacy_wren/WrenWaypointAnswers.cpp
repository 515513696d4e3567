// The Wren driver's waypoint list against the answering host of the NSP task target: the
// count and the records of every answer come from the input. The first byte picks the
// operation: the tree road's load, the JSON road's load of either kind, the points of
// interest, or a save of points of interest (a load, then an erase and writes). Every
// operation ends, and nothing is read past a record.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "../legacy_device/NspAnsweringHost.h"
#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/wren/WrenDevice.h"

using nspfuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR), true);
    (void)quiet;
    if (size < 2) return 0;
    // One stack for the whole run: setting a host up and taking it down costs more than a
    // run. Each run gives it fresh input.
    static Input input{nullptr, 0};
    static nspfuzz::AnsweringStack stack(input);
    input = Input{data, size};
    const std::uint8_t choice = input.byte();
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Wren", 4);
    info.maxDataSize = (choice & 0x40) ? 64 : 1024;
    WrenDevice device(info, stack.host);
    device.setTaskClock(stack.host->clock());
    try {
        switch (choice % 5) {
            case 0:
                device.loadWaypoints();
                break;
            case 1:
            case 2: {
                ltjson::Json out;
                device.loadWaypoints(out, choice % 5 == 1);
                break;
            }
            case 3: {
                ltjson::Json out;
                device.loadPOIs(out);
                break;
            }
            default: {
                ltjson::Json::array points;
                for (std::uint8_t n = input.byte() % 4; n > 0; --n)
                    points.push_back(
                        ltjson::Json(ltjson::Json::object{{"name", "Hut" + std::to_string(n)},
                                                          {"type", n},
                                                          {"creation", 1600000000u}}));
                device.savePOIs(ltjson::Json(points));
                break;
            }
        }
    } catch (const std::exception&) {
        // The tree road throws when the count cannot be read.
    }
    return 0;
}
