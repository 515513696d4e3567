/*
 * Keeps a table from the watch's field types to their JSON descriptions and searches it in both
 * directions. The constructor fills the table through small helpers that supply the common
 * aggregate and window strings. A plain field is found by comparing its three strings with the
 * rows, while an app field bypasses the table and gets a type from a short list of slots. The
 * slots already taken are the only state that changes during translation, so a result can depend
 * on the earlier calls.
 */
#include "legacy/binaryarea/FieldMapping.h"

#include <algorithm>
#include <iterator>

#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"

namespace Vellum {

namespace {

// The field types of the app slots of one mode, in slot order.
constexpr int kAppFieldTypes[] = {51, 52, 53, 107, 108};
// The upper limit whatever the model allows: `mMaxApps` can lower the number of slots but not
// raise it.
constexpr size_t kAppSlots = std::size(kAppFieldTypes);

}  // namespace

// Each type has one row, and a later call for the same type replaces it. Descriptions should stay
// distinct between types, because getDeviceType returns the first match in ascending type order.
FieldMapping::FieldMapping(unsigned char maxApps) : mMaxApps(maxApps) {
    asCurrentMove(6, "Altitude");
    asCurrentMove(33, "Ascent");
    asAvgMove(9, "HeartRate");
    asAvgMove(12, "Speed");
    asCurrentMove(7, "AirPressure");
    asCurrentMove(23, "Cadence");
    asCurrentMove(17, "Energy");
    asCurrentMove(5, "Duration");
    asCurrentMove(10, "Distance");
    asCurrentMove(34, "Descent");
    // Empty aggregate and window match only a field that carries neither of them.
    asCustom(27, "DualTimeOfDay", "", "");
    asCurrentMove(21, "HeartRate");
    asCustom(45, "Count", "", mLap);
    asCurrentLap(46, "Duration");
    asCurrentLap(47, "Distance");
    asAvgLap(49, "Speed");
    asAvgLap(48, "Pace");
    asCurrentMove(28, "Pace");
    asCurrentMove(11, "Speed");
    asCurrentMove(13, "Temperature");
    asCustom(1, "TimeOfDay", "", "");
    asCustom(31, "PeakTrainingEffect", "", "");
    asCurrentMove(44, "VerticalSpeed");
    // Gives the "no field" type a row, so that lookup returns an empty description for it rather
    // than none.
    asCustom(kNoField, "", "", "");
    asAvgMove(29, "Pace");
    asAvgLap(48, "Pace");
    asCustom(68, "BatteryCharge", "", "");
    asCurrentActivity(70, "Duration");
    asCurrentActivity(71, "Distance");
    asAvgActivity(72, "Speed");
    asAvgActivity(73, "Pace");
    asCurrentMove(83, "SwimDistance");
    asAvgMove(88, "SwimPace");
    asCurrentMove(84, "StrokeCount");
    asAvgMove(87, "StrokeRate");
    asAvgMove(89, "Swolf");
    asCustom(82, "LastSwimStyle", "", "");
    asCurrentInterval(101, "SwimDistance");
    asCurrentInterval(100, "SwimDuration");
    asCurrentInterval(104, "SwimPace");
    asCurrentInterval(102, "StrokeCount");
    asCurrentInterval(103, "StrokeRate");
    asCustom(105, "Swolf", mAvg, mInterval);
    asCurrentLap(90, "SwimDistance");
    asCurrentLap(93, "SwimPace");
    asCurrentLap(91, "StrokeCount");
    asCurrentLap(92, "StrokeRate");
    asAvgLap(94, "Swolf");
    asCurrentMove(67, "Power");
    asAvgMove(74, "Power");
    asCustom(75, "Power", "Tail3sAvg", mMove);
    asCustom(76, "Power", "Tail10sAvg", mMove);
    asCustom(77, "Power", "Tail30sAvg", mMove);
    asAvgLap(78, "Power");
    asCustom(79, "Power", "Max", mMove);
    asCustom(80, "Power", "Max", mLap);
    asCustom(106, "SwimRest", "", "");
    asCurrentMove(86, "SwimPace");
    asCurrentMove(85, "StrokeRate");
    asCustom(173, "RunPerformance", "", "");
}

void FieldMapping::asCurrentMove(int type, const std::string& format) {
    asCustom(type, format, mCurrent, mMove);
}

void FieldMapping::asAvgMove(int type, const std::string& format) {
    asCustom(type, format, mAvg, mMove);
}

void FieldMapping::asCurrentLap(int type, const std::string& format) {
    asCustom(type, format, mCurrent, mLap);
}

void FieldMapping::asAvgLap(int type, const std::string& format) {
    asCustom(type, format, mAvg, mLap);
}

void FieldMapping::asCurrentActivity(int type, const std::string& format) {
    asCustom(type, format, mCurrent, mActivity);
}

void FieldMapping::asAvgActivity(int type, const std::string& format) {
    asCustom(type, format, mAvg, mActivity);
}

void FieldMapping::asCurrentInterval(int type, const std::string& format) {
    asCustom(type, format, mCurrent, mInterval);
}

void FieldMapping::asCustom(int type, const std::string& format, const std::string& aggregate,
                            const std::string& window) {
    mTable[type] = SimFields{format, aggregate, window};
}

// An app object decides the result alone; the three format strings are then not looked at. With
// `mMaxApps` 2, the first app gets 51, the second 52, a third distinct one kNoField, and the first
// one again 51.
int FieldMapping::getDeviceType(const ltjson::Json& field) {
    const ltjson::Json& app = field[kKelvorAppKey];
    if (app.type() == ltjson::Json::OBJECT) {
        const uint64_t hash = AppsAreaConverter::calcAppHash(app.map_items());
        const auto known = std::find_if(mApps.begin(), mApps.end(),
                                        [hash](const auto& slot) { return slot.second == hash; });
        if (known != mApps.end()) return known->first;
        // The first test keeps the index within kAppFieldTypes, the second applies the model's
        // limit. An app turned away here is not remembered, so apps that already have slots keep
        // them.
        if (mApps.size() < kAppSlots && mApps.size() < mMaxApps) {
            mApps.emplace_back(kAppFieldTypes[mApps.size()], hash);
            return mApps.back().first;
        }
        return kNoField;
    }
    const std::string& format = field[mFormatKey].string_value();
    const std::string& aggregate = field[mAggregateKey].string_value();
    const std::string& window = field[mWindowKey].string_value();
    // All three strings must match exactly. HeartRate with Avg and Move gives 9, but HeartRate
    // with Avg and Lap has no row and falls through to kNoField.
    for (const auto& row : mTable) {
        if (row.second.format == format && row.second.aggregate == aggregate &&
            row.second.window == window)
            return row.first;
    }
    return kNoField;
}

// Returns a copy of the row. The app slot types have no rows, so they give none here even after
// getDeviceType has handed them out.
std::optional<SimFields> FieldMapping::lookup(int type) const {
    const auto row = mTable.find(type);
    if (row == mTable.end()) return std::nullopt;
    return row->second;
}

}  // namespace Vellum
