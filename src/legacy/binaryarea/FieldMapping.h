#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Json.h"

namespace Vellum {

// The JSON description of a display field: "ValueFormat", "ValueAggregate", "ValueWindow";
// an empty string stands for a key the field does not carry.
struct SimFields {
    std::string format;
    std::string aggregate;
    std::string window;
};

// Relates the JSON description of a custom mode's display field to the watch's field type and
// hands out the field types of app fields, one slot per distinct app. Used only by the custom
// modes conversion; one instance serves the displays of one mode, so app slots are per mode.
class FieldMapping {
public:
    static constexpr int kNoField = 65534;

    explicit FieldMapping(unsigned char maxApps);

    void asCurrentMove(int type, const std::string& format);
    void asAvgMove(int type, const std::string& format);
    void asCurrentLap(int type, const std::string& format);
    void asAvgLap(int type, const std::string& format);
    void asCurrentActivity(int type, const std::string& format);
    void asAvgActivity(int type, const std::string& format);
    void asCurrentInterval(int type, const std::string& format);
    void asCustom(int type, const std::string& format, const std::string& aggregate,
                  const std::string& window);

    // The field type of a JSON field, kNoField when it has none. An app field takes the
    // next free slot the first time its app is met, so the order of calls matters.
    int getDeviceType(const ltjson::Json& field);

    // The JSON description of a field type; none when the field type has no row.
    std::optional<SimFields> lookup(int type) const;

    const std::string& formatKey() const { return mFormatKey; }
    const std::string& aggregateKey() const { return mAggregateKey; }
    const std::string& windowKey() const { return mWindowKey; }

private:
    std::map<int, SimFields> mTable;
    unsigned char mMaxApps;
    const std::string mCurrent = "Current";
    const std::string mAvg = "Avg";
    const std::string mMove = "Move";
    const std::string mLap = "Lap";
    const std::string mInterval = "Interval";
    const std::string mActivity = "Activity";
    const std::string mFormatKey = "ValueFormat";
    const std::string mAggregateKey = "ValueAggregate";
    const std::string mWindowKey = "ValueWindow";
    std::vector<std::pair<int, uint64_t>> mApps;
};

}  // namespace Vellum
