// The Moa driver's KFL settings and points of interest against the answering host of the NSP
// task target: every answer's header and data come from the input. The first byte picks the
// operation: the POI block read into a tree and as JSON, the settings block into a tree and
// as the service's JSON object, the cuff merge of a settings save, and a single value by path.
// The watch's bytes are decoded with cached descriptors; nothing may be read past an answer
// and every operation ends.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../legacy_device/FuzzDescriptorLibrary.h"
#include "../legacy_device/NspAnsweringHost.h"
#include "FuzzMoaInfo.h"
#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/moa/MoaDevice.h"

using boost::property_tree::ptree;
using nspfuzz::Input;

namespace {

constexpr const char* kSerial = "MOAFUZZ00002";
constexpr const char* kVersion = "2.4.12";

std::string deepPoiPath() {
    std::string text = "<PTH>kfl.WayPoint";
    for (int level = 0; level < 40000; ++level) text += ".a";
    return text + "\n<FRM>uint8\n";
}

// The descriptor lines, with more fields below the POI prefix than a POI holds: those past
// the bound are never taken.
std::vector<std::pair<std::uint16_t, std::string>> withManyPoiFields(
    std::vector<std::pair<std::uint16_t, std::string>> lines) {
    for (std::uint16_t id = 21; id <= 60; ++id)
        lines.emplace_back(id, "<PTH>kfl.WayPoint.F" + std::to_string(id) + "\n<FRM>utf8\n");
    return lines;
}

fuzzsupport::DescriptorLibrary& library() {
    static fuzzsupport::DescriptorLibrary library(
        "kdx-fuzz-moa-kfl", kSerial, kVersion, "66.0.0",
        fuzzsupport::descriptorBlob(withManyPoiFields(
            {{1, "<PTH>kfl+WayPoint.Timestamp\n<FRM>utf8\n"},
             {2, "<PTH>kfl.WayPoint.Name\n<FRM>utf8\n"},
             {3, "<PTH>kfl.WayPoint.Type\n<FRM>uint8\n"},
             {4, "<PTH>kfl.WayPoint.SubType\n<FRM>uint8\n"},
             {5, "<PTH>kfl.WayPoint.Flags\n<FRM>uint8\n"},
             {6, "<PTH>kfl.WayPoint.Altitude\n<FRM>int16\n"},
             {7, "<PTH>kfl.WayPoint.Location.Latitude\n<FRM>float32\n"},
             {8, "<PTH>kfl.DeviceSettings.Personal.BirthDay\n<FRM>utf8\n"},
             {9, "<PTH>kfl.DeviceSettings.Time.GPSTimeKeeping\n<FRM>uint8\n"},
             {10, "<PTH>kfl.DeviceSettings.AltiBaro.BlendedAltitude\n<FRM>uint8\n"},
             {11, "<PTH>kfl.DeviceSettings.Cuffs[Cuff\n"},
             {12, "<PTH>]\n"},
             {13, "<PTH>,\n"},
             {14, "<PTH>Cuff.Type\n<FRM>uint8\n"},
             {15, "<PTH>Cuff.Id\n<FRM>uint32\n"},
             {16, "<PTH>Cuff.Calib\n<FRM>float32\n"},
             {17, "<PTH>Cuff.AutoCalib\n<FRM>bool\n"},
             {18, "<PTH>kfl.DeviceSettings.Status.Timestamp\n<FRM>utf8\n"},
             {19, "<PTH>kfl.DeviceSettings.Customizations.Color\n<FRM>uint8\n"},
             // A path below the POI prefix far deeper than any field: never taken as one.
             {20, deepPoiPath()}})));
    return library;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The failures are expected by the thousand; writing them would be most of the run.
    static const bool quiet =
        (Vellum::setDebugLevel(LOG_LEVEL_ERROR),
         Vellum::setDebugLogCallback([](LogLevel, const char*) { return false; }), true);
    (void)quiet;
    library();
    if (size < 2) return 0;
    static Input input{nullptr, 0};
    static nspfuzz::AnsweringStack stack(input);
    input = Input{data, size};
    const std::uint8_t choice = input.byte();
    MoaDevice device(moafuzz::moaInfo(kSerial, 66, (choice & 0x40) ? 64 : 1024), stack.host);
    device.setTaskClock(stack.host->clock());
    device.setModel((choice & 0x20) ? "Bunting" : "Moa");
    switch (choice & 0x07) {
        case 0: {
            ptree tree;
            device.loadKflPOIs(tree);
            break;
        }
        case 1: {
            ltjson::Json points;
            device.loadPOIs(points);
            break;
        }
        case 2: {
            ptree tree;
            device.loadKflSettings(tree);
            break;
        }
        case 3: {
            sjson::Object settings;
            device.loadSettings(settings);
            break;
        }
        case 4: {
            sjson::Object bike;
            bike.emplace("Id", static_cast<int>(input.byte()));
            bike.emplace("CalibrationCoeff", 1.5);
            sjson::Array bikes;
            bikes.push_back(std::move(bike));
            sjson::Object power;
            power.emplace("AutoCalibration", true);
            sjson::Object settings;
            settings.emplace("BikeCuffs", std::move(bikes));
            settings.emplace("PowerCuff", std::move(power));
            device.saveSettings(settings);
            break;
        }
        default: {
            std::string timestamp;
            device.getSettingsSyncTimestamp(timestamp);
            break;
        }
    }
    return 0;
}
