#include "legacy/dive/plans/QmPlanDocument.h"

#include <boost/property_tree/ptree.hpp>

#include <cmath>

#include "core/common/Version.h"
#include "legacy/logs/KflNamespace.h"

using boost::property_tree::ptree;

namespace {

constexpr int kByte = 0xFF;
constexpr int kWord = 0xFFFF;

// The header of the dive computers' KFL documents; the time is the same constant in each.
void putKflHeader(ptree& kfl) {
    kfl.put("<xmlattr>.Version", Vellum::getVersionString());
    kfl.put("<xmlattr>.Modified", "2013-11-26T10:39:51");
    kfl.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    kfl.put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    kfl.put("<xmlattr>.xmlns", Logging::kKflNamespace);
}

// The group at `path`, or the whole document when it has none.
const ptree& groupOr(const ptree& document, const char* path) {
    const auto group = document.get_child_optional(path);
    return group ? *group : document;
}

// A converted value in its field [min, max], or a note that one was not.
class Field {
public:
    std::int32_t operator()(double value, int min, int max) {
        if (!(value >= min && value <= max)) {
            mOutside = true;
            return 0;
        }
        return static_cast<std::int32_t>(value);
    }
    bool outside() const { return mOutside; }

private:
    bool mOutside = false;
};

std::uint16_t word(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

void putWord(std::uint8_t* bytes, std::int32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

QmPlanDocument::Records QmPlanDocument::emptyRecords() const {
    Records records;
    records.maxDepthAlarm[0] = static_cast<std::uint8_t>(mModel.maxDepthAlarm);
    records.diveTimeAlarm[0] = static_cast<std::uint8_t>(mModel.diveTimeAlarm);
    return records;
}

std::uint8_t QmPlanDocument::diveModeCode(const std::string& name) const {
    if (name == "EAN") return 1;
    if (name == "Gauge") return 2;
    if (name == "Free") return 3;
    if (name == "Mixed") return 4;
    if (name == "CCR" && mModel.rebreather) return 5;
    return 0;
}

void QmPlanDocument::build(const Identity& identity, const Records& records, ptree& tree) const {
    ptree& kfl = tree.add_child("kfl", ptree());

    ptree diving;
    ptree gases;
    mGases.toTree(records.mixtures, gases);
    diving.add_child("Gases", gases);
    diving.put("Algorithm", mModel.algorithm);
    // The device does not tell its mode: every plan loads as "Air".
    diving.put("DiveMode", "Air");
    if (mModel.rebreather) {
        const std::uint8_t* sp = records.setPoint.data();
        diving.put("LowSetPoint", sp[0] / 10.0 * 100000);
        diving.put("HighSetPoint", sp[1] / 10.0 * 100000);
        diving.put("SwitchLowSetPoint.Enabled", sp[2] != 0);
        diving.put("SwitchLowSetPoint.Depth", word(sp + 4) / 100.0);
        diving.put("SwitchHighSetPoint.Enabled", sp[3] != 0);
        diving.put("SwitchHighSetPoint.Depth", word(sp + 6) / 100.0);
    }
    diving.put("Altitude", static_cast<int>(records.tissue[1]));
    diving.put("Conservatism", records.tissue[2] - 2);

    ptree plans;
    plans.add_child("Plans.Plan.Diving", diving);
    plans.add("Plans.Plan.Device.Name", mModel.name);
    plans.add("Plans.Plan.Device.SerialNumber", identity.serialNumber);
    plans.add("Plans.Plan.Device.Info.SW", identity.software);

    ptree alarms;
    const auto& depth = records.maxDepthAlarm;
    const auto& time = records.diveTimeAlarm;
    alarms.put("MaxDepth.Enabled", depth[1] != 0);
    alarms.put("MaxDepth.Depth", (depth[2] << 8 | depth[3]) / 100);
    alarms.put("DiveTime.Enabled", time[1] != 0);
    alarms.put("DiveTime.Time", (time[2] << 8 | time[3]) * 60);
    plans.add_child("Plans.Plan.Alarms", alarms);

    kfl = plans;
    putKflHeader(kfl);
}

DeviceResult QmPlanDocument::read(const ptree& document, Records& records) const {
    const ptree& diving = groupOr(document, "kfl.Plans.Plan.Diving");
    const ptree& device = groupOr(document, "kfl.Plans.Plan.Device");
    if (device.get<std::string>("Name") != mModel.name) return DEVICE_RESULT_NOT_VALID_DATA;

    Records read = emptyRecords();
    read.diveMode = diveModeCode(diving.get<std::string>("DiveMode"));
    const DeviceResult gases = mGases.fromTree(groupOr(diving, "Gases"), read.mixtures);

    Field field;
    if (mModel.rebreather) {
        const double high = diving.get<double>("HighSetPoint");
        const double low = diving.get<double>("LowSetPoint");
        const double highDepth = diving.get<double>("SwitchHighSetPoint.Depth");
        const double lowDepth = diving.get<double>("SwitchLowSetPoint.Depth");
        const bool highEnabled = diving.get<bool>("SwitchHighSetPoint.Enabled");
        const bool lowEnabled = diving.get<bool>("SwitchLowSetPoint.Enabled");
        // Pascal to tenths of a bar and metres to centimetres, to the nearest step, so that
        // a loaded value comes back as the step it came from.
        std::uint8_t* sp = read.setPoint.data();
        sp[0] = static_cast<std::uint8_t>(field(std::round(low / 10000), 0, kByte));
        sp[1] = static_cast<std::uint8_t>(field(std::round(high / 10000), 0, kByte));
        sp[2] = lowEnabled;
        sp[3] = highEnabled;
        putWord(sp + 4, field(std::round(lowDepth * 100), 0, kWord));
        putWord(sp + 6, field(std::round(highDepth * 100), 0, kWord));
    }

    const double altitude = std::trunc(diving.get<double>("Altitude"));
    const double conservatism = std::trunc(diving.get<double>("Conservatism"));
    read.tissue = {0, static_cast<std::uint8_t>(field(altitude, 0, kByte)),
                   static_cast<std::uint8_t>(field(conservatism + 2, 0, kByte))};

    const ptree& alarms = groupOr(document, "kfl.Plans.Plan.Alarms");
    const bool depthEnabled = alarms.get<bool>("MaxDepth.Enabled");
    const bool timeEnabled = alarms.get<bool>("DiveTime.Enabled");
    const double depth = alarms.get<double>("MaxDepth.Depth");
    const double time = alarms.get<double>("DiveTime.Time");
    const std::int32_t centimetres = field(std::round(depth * 100), 0, kWord);
    const std::int32_t minutes = field(std::trunc(time / 60), 0, kWord);
    read.maxDepthAlarm = {read.maxDepthAlarm[0], depthEnabled,
                          static_cast<std::uint8_t>(centimetres >> 8),
                          static_cast<std::uint8_t>(centimetres)};
    read.diveTimeAlarm = {read.diveTimeAlarm[0], timeEnabled,
                          static_cast<std::uint8_t>(minutes >> 8),
                          static_cast<std::uint8_t>(minutes)};

    const bool alarmsKnown = mModel.maxDepthAlarm >= 0 && mModel.diveTimeAlarm >= 0;
    if (gases != DEVICE_RESULT_OK || field.outside() || !alarmsKnown)
        return DEVICE_RESULT_INVALID_INPUT;
    records = read;
    return DEVICE_RESULT_OK;
}
