/*
 * Translates between the device values of a plan and a KFL property tree. build() writes the
 * groups Diving, Device and Alarms below kfl.Plans.Plan, and read() looks up the same groups, with
 * the gas list left to QmGasList in both directions. read() gathers everything in a local Values
 * and notes range misses in one Fields object, so the caller's values change only when the whole
 * document is accepted. Depths are centimetres in the values and metres in the document; the dive
 * time is minutes and seconds.
 */
#include "legacy/dive/plans/QmPlanDocument.h"

#include <boost/property_tree/ptree.hpp>

#include <cmath>

using boost::property_tree::ptree;

namespace {

constexpr int kByte = 0xFF;
constexpr int kWord = 0xFFFF;
// Tenths of a bar to pascal and back.
constexpr double kPascalPerStep = 10000;

// The group at `path`, or the whole document when it has none.
const ptree& groupOr(const ptree& document, const char* path) {
    // The result refers into `document`, which must outlive it. Because of the fallback, a flat
    // document with its keys at the top level is read as well, and a missing group is no error in
    // itself.
    const auto group = document.get_child_optional(path);
    return group ? *group : document;
}

// Values already brought to their step, checked against their field; remembers a miss.
class Fields {
public:
    // A miss gives 0 instead of stopping, so the caller can go on reading the remaining keys. The
    // negated test also catches NaN, and it comes before the cast, which is undefined for a double
    // outside the integer's range.
    std::int32_t operator()(double steps, int min, int max) {
        if (!(steps >= min && steps <= max)) {
            mOutside = true;
            return 0;
        }
        return static_cast<std::int32_t>(steps);
    }
    bool outside() const { return mOutside; }

private:
    bool mOutside = false;
};

}  // namespace

std::uint8_t QmPlanDocument::diveModeCode(const std::string& name) const {
    if (name == "EAN") return 1;
    if (name == "Gauge") return 2;
    if (name == "Free") return 3;
    if (name == "Mixed") return 4;
    if (name == "CCR" && mModel.rebreather) return 5;
    return 0;
}

ptree& QmPlanDocument::build(const ptree& device, const Values& values, ptree& tree) const {
    ptree& kfl = tree.add_child("kfl", ptree());

    ptree diving;
    ptree gases;
    mGases.toTree(values.mixtures, gases);
    diving.add_child("Gases", gases);
    diving.put("Algorithm", mModel.algorithm);
    // The device does not tell its mode: every plan loads as "Air".
    diving.put("DiveMode", "Air");
    if (mModel.rebreather) {
        const auto& sp = values.setPoint;
        // Tenths of a bar become pascals: 7 is written as 70000, which read() divides by 10000 to
        // get 7 again.
        diving.put("LowSetPoint", sp.lowSetPoint / 10.0 * 100000);
        diving.put("HighSetPoint", sp.highSetPoint / 10.0 * 100000);
        diving.put("SwitchLowSetPoint.Enabled", static_cast<bool>(sp.switchLowEnabled));
        diving.put("SwitchLowSetPoint.Depth", sp.switchLowDepth / 100.0);
        diving.put("SwitchHighSetPoint.Enabled", static_cast<bool>(sp.switchHighEnabled));
        diving.put("SwitchHighSetPoint.Depth", sp.switchHighDepth / 100.0);
    }
    diving.put("Altitude", values.tissue.altitude);
    diving.put("Conservatism", values.tissue.conservatism);

    ptree alarms;
    alarms.put("MaxDepth.Enabled", static_cast<bool>(values.maxDepth.enabled));
    alarms.put("MaxDepth.Depth", static_cast<std::int32_t>(values.maxDepth.value) / 100);
    alarms.put("DiveTime.Enabled", static_cast<bool>(values.diveTime.enabled));
    alarms.put("DiveTime.Time", static_cast<std::int32_t>(values.diveTime.value) * 60);

    ptree& plan = kfl.put_child("Plans.Plan", ptree());
    plan.add_child("Diving", diving);
    plan.add_child("Device", device);
    plan.add_child("Alarms", alarms);
    return kfl;
}

DeviceResult QmPlanDocument::read(const ptree& document, Values& values) const {
    const ptree& diving = groupOr(document, "kfl.Plans.Plan.Diving");
    const ptree& device = groupOr(document, "kfl.Plans.Plan.Device");
    if (device.get<std::string>("Name") != mModel.name) return DEVICE_RESULT_NOT_VALID_DATA;

    Values read;
    if (mModel.writesDiveMode) read.diveMode = diveModeCode(diving.get<std::string>("DiveMode"));
    // A refused gas is only noted here and reported at the end, so that a key missing further down
    // raises the tree's error first.
    const DeviceResult gases = mGases.fromTree(groupOr(diving, "Gases"), read.mixtures);

    // Decimals go to the nearest step, so that a loaded value comes back as the step it came
    // from; altitude, conservatism and the dive time are cut toward zero.
    Fields field;
    // Other models need none of these keys, and their set point keeps its zero defaults. Here a
    // switch depth of 10.5 metres becomes 1050 centimetres.
    if (mModel.rebreather) {
        const double high = diving.get<double>("HighSetPoint");
        const double low = diving.get<double>("LowSetPoint");
        const double highDepth = diving.get<double>("SwitchHighSetPoint.Depth");
        const double lowDepth = diving.get<double>("SwitchLowSetPoint.Depth");
        read.setPoint.switchHighEnabled = diving.get<bool>("SwitchHighSetPoint.Enabled");
        read.setPoint.switchLowEnabled = diving.get<bool>("SwitchLowSetPoint.Enabled");
        read.setPoint.lowSetPoint = field(std::round(low / kPascalPerStep), 0, kByte);
        read.setPoint.highSetPoint = field(std::round(high / kPascalPerStep), 0, kByte);
        read.setPoint.switchLowDepth = field(std::round(lowDepth * 100), 0, kWord);
        read.setPoint.switchHighDepth = field(std::round(highDepth * 100), 0, kWord);
    }
    const double altitude = std::trunc(diving.get<double>("Altitude"));
    const double conservatism = std::trunc(diving.get<double>("Conservatism"));
    read.tissue.altitude = field(altitude, 0, kByte);
    // The value is the device's byte minus 2, so -2 to 253 covers the bytes 0 to 255. The fraction
    // is cut before the check: -2.9 counts as -2 and passes.
    read.tissue.conservatism = field(conservatism, -2, kByte - 2);

    const ptree& alarms = groupOr(document, "kfl.Plans.Plan.Alarms");
    read.maxDepth.enabled = alarms.get<bool>("MaxDepth.Enabled");
    read.diveTime.enabled = alarms.get<bool>("DiveTime.Enabled");
    const double depth = alarms.get<double>("MaxDepth.Depth");
    const double time = alarms.get<double>("DiveTime.Time");
    read.maxDepth.value = field(std::round(depth * 100), 0, kWord);
    // Started minutes are dropped: 2759 seconds give 45 minutes.
    read.diveTime.value = field(std::trunc(time / 60), 0, kWord);

    if (gases != DEVICE_RESULT_OK || field.outside()) return DEVICE_RESULT_INVALID_INPUT;
    values = read;
    return DEVICE_RESULT_OK;
}
