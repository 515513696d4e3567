// The Wren driver's settings structure against the answering host of the NSP task target: the
// 11/0 answer (or, with the KFL option, the 17/0 answer chain) comes from the input, whatever
// its length. The first byte picks the road: the tree road's load, the JSON road's load, or a
// JSON save (a read, then a write). Every operation ends, and nothing is read past an answer.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "../legacy_device/NspAnsweringHost.h"
#include "core/common/DebugLog.h"
#include "legacy/wren/WrenDevice.h"

using nspfuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR), true);
    (void)quiet;
    if (size < 2) return 0;
    static Input input{nullptr, 0};
    static nspfuzz::AnsweringStack stack(input);
    input = Input{data, size};
    const std::uint8_t choice = input.byte();
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Wren", 4);
    info.maxDataSize = 1024;
    WrenDevice device(info, stack.host);
    device.setTaskClock(stack.host->clock());
    boost::property_tree::ptree options;
    if (choice & 0x80) options.put("kflsettings", "");
    device.setOptions(options);
    try {
        switch (choice % 3) {
            case 0: {
                boost::property_tree::ptree tree;
                device.loadSettings(tree);
                break;
            }
            case 1: {
                sjson::Object settings;
                device.loadSettings(settings);
                break;
            }
            default:
                device.saveSettings(sjson::Object{
                    {"Compass", sjson::Object{{"Declination", -0.2}}},
                    {"BikeCuffs", sjson::Array{sjson::Object{{"CalibrationCoeff", 1.05}}}}});
                break;
        }
    } catch (const std::exception&) {
        // The tree road's waypoint read throws when the count cannot be read; it is caught
        // there, and nothing else should reach here.
    }
    return 0;
}
