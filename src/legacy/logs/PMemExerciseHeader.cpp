// The exercise header block and the repairs of its decoded values.
#include <cstring>
#include <vector>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemHeaderLayouts.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/model/base/Unit.h"
#include "legacy/model/base/Utf8Text.h"
#include "legacy/model/containers/LogContainerFactory.h"

namespace Logging {

using Parley::Serialization::StructMap;

namespace {

// Relies on the closing row whose path is null; a table without it would be read past its end.
const StructMap* rowOf(const StructMap* table, const char* key) {
    for (const StructMap* row = table; row->path; ++row)
        if (std::strcmp(row->path, key) == 0) return row;
    return nullptr;
}

// The raw little-endian field of `key` in the header bytes; 0 for a key the layout lacks.
std::uint32_t rawField(const StructMap* table, const std::vector<std::uint8_t>& bytes,
                       const char* key) {
    const StructMap* row = rowOf(table, key);
    if (!row) return 0;
    std::uint32_t value = 0;
    // Bytes 0x2C 0x01 give 0x2C + 0x01 * 256 = 300. Nothing is sign-extended, and `bytes` must
    // cover the whole layout because the offsets are not checked here.
    for (unsigned i = 0; i < row->size && i < 4; ++i)
        value |= std::uint32_t{bytes[row->offset + i]} << (8 * i);
    return value;
}

// Erases a dotted key through its parent container, which both container kinds support.
void eraseKey(Vellum::LogContainer& container, const std::string& key) {
    // "Cadence.Avg" splits into parent "Cadence" and child "Avg"; when the parent is already gone
    // there is nothing to do.
    const auto dot = key.rfind('.');
    if (dot == std::string::npos) {
        container.erase(key);
        return;
    }
    const std::string parent = key.substr(0, dot);
    if (container.hasContainer(parent)) container.getContainer(parent)->erase(key.substr(dot + 1));
}

// Run after eraseKey, which can take the last value out of a group and leave the empty group
// behind.
void eraseIfEmpty(Vellum::LogContainer& container, const std::string& key) {
    if (container.hasContainer(key) && container.getContainer(key)->empty()) container.erase(key);
}

}  // namespace

// Decodes the block into a container, drops or repairs values in a fixed order, stores the result
// in mLog as "header" and sets mLogItemCount and mLogStartTime. The early returns, for a length
// below 7 or a container that could not be created, leave those members and mHeaderProcessed as
// they were.
void PMemExerciseParser::processHeader(const std::uint8_t* payload, unsigned length) {
    const char* function = "processHeader";
    const char* device = mDeviceName.c_str();
    const std::string version = mLogDefinition.get<std::string>("<xmlattr>.version", "1.0");
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "[%s] PMemExerciseParser::%s: using header version %s", device, function,
                 version.c_str());
    if (length == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[%s] PMemExerciseParser::%s: size == 0",
                     device, function);
        return;
    }
    // Versions are compared as text: "2.1" picks logHeaderMap, "2.0" Legacy_2_0_logHeaderMap, and
    // "1.0", also the default without the attribute, Legacy_1_8_logHeaderMap. This order matches
    // the numeric one only while the major number has one digit.
    const bool current = version > "2.0";
    const StructMap* table = current           ? logHeaderMap
                             : version > "1.0" ? Legacy_2_0_logHeaderMap
                                               : Legacy_1_8_logHeaderMap;
    // The layout is decoded from a zero-filled copy so that no row reads past the record; the
    // rows the record does not hold are erased below, before any repair uses them. Without the
    // start date there is no header worth keeping.
    const size_t layoutSize = Parley::Serialization::StructSize(table);
    if (length < layoutSize)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: invalid data size %d", device, function,
                     static_cast<int>(length));
    if (length < 7) return;
    std::vector<std::uint8_t> bytes(layoutSize, 0);
    // Bytes beyond the layout are ignored; missing ones stay 0.
    std::memcpy(bytes.data(), payload, std::min<size_t>(length, layoutSize));

    std::shared_ptr<Vellum::LogContainer> header =
        Vellum::LogContainerFactory::create(table, bytes.data(), mLog->getContainerType());
    if (!header) return;

    Date date{static_cast<std::uint16_t>(header->getDouble("time.start.year")),
              static_cast<std::uint8_t>(header->getDouble("time.start.month")),
              static_cast<std::uint8_t>(header->getDouble("time.start.day"))};
    TimeHMS time{static_cast<std::uint8_t>(header->getDouble("time.start.hour")),
                 static_cast<std::uint8_t>(header->getDouble("time.start.minute")),
                 static_cast<std::uint8_t>(header->getDouble("time.start.second"))};
    // A coarse range check: 30 February passes it and is left to the conversion at the end of this
    // method. One bad part replaces the whole date.
    if (date.year < 1980 || date.year > 2100 || date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > 31)
        date = Date{1980, 1, 1};
    // One part out of range replaces the whole time, so 24:10:00 becomes 01:00:00.
    if (time.hour > 23 || time.minute > 59 || time.second > 59) time = TimeHMS{1, 0, 0};
    std::string dateTime;
    Util::DateTimeToString(dateTime, date, time);
    header->setString("DateTime", dateTime);
    // The separate parts are dropped once DateTime holds them; `date` and `time` stay in use for
    // mLogStartTime, so both come from the same repaired values.
    header->erase("time");

    // Values the watch marks as not measured, told by the raw bytes.
    const auto raw = [&](const char* key) { return rawField(table, bytes, key); };
    // Compared raw because decoding may change the unit, after which 0 and 255 could not be
    // recognised. A key the layout lacks reads as 0 and takes the same path.
    for (const char* key : {"Cadence.Avg", "Cadence.Max"})
        if (raw(key) == 0 || raw(key) == 255) eraseKey(*header, key);
    eraseIfEmpty(*header, "Cadence");
    for (const char* key : {"Speed.Avg", "Speed.Max"})
        if (raw(key) == 0 || raw(key) == 65535) eraseKey(*header, key);
    eraseIfEmpty(*header, "Speed");
    if (raw("PeakTrainingEffect") == 0) header->erase("PeakTrainingEffect");
    // All conditions must hold together. With both heart rates 0, Energy 0 and PeakTrainingEffect
    // 10, the three entries go; with HR.Avg 120 they all stay.
    if (raw("HR.Avg") == 0 && raw("HR.Max") == 0 && (raw("Energy") == 0 || raw("Energy") > 30000) &&
        raw("PeakTrainingEffect") <= 10) {
        header->erase("PeakTrainingEffect");
        header->erase("Energy");
        header->erase("HR");
    }
    if (raw("RecoveryTime") == 65535) header->erase("RecoveryTime");

    if (!current)
        convertHeaderStringsToUnicode(header);
    else if (header->hasProperty("Activity"))
        // The current layout stores UTF-8 already, but the bytes are the watch's: the logs
        // and the timeline JSON take only well-formed text.
        header->setString("Activity", Vellum::sanitizeUtf8(header->getString("Activity")));
    checkHeaderLimits(header);
    // A row goes if even one of its bytes is missing: in a 20-byte record, a 2-byte row at offset
    // 19 needs 21. Otherwise zero filling would pass for a measurement.
    if (length < layoutSize) {
        for (const StructMap* row = table; row->path; ++row)
            if (row->offset + row->size > length) eraseKey(*header, row->path);
        for (const char* group : {"Speed", "Cadence", "Altitude", "HR", "Temperature"})
            eraseIfEmpty(*header, group);
    }
    // Must follow the erasures above: a no-value sentinel or a zero-filled field would otherwise
    // count as a real limit and change its neighbours.
    checkHeaderMinMaxValues(header);
    normalizeHeaderPoolLength(header);

    // Read before timeline mode erases the property, so the count is available in both modes.
    mLogItemCount = header->hasProperty("LogItemCount")
                        ? clampToInteger<std::uint32_t>(header->getDouble("LogItemCount"))
                        : 0;
    if (mTimelineMode) {
        header->erase("LogItemCount");
        header->erase("DistanceBeforeCalibrationChange");
    }
    mLog->setContainer("header", header);

    // A date the conversion rejects is only logged: the header is already stored, mLogStartTime
    // keeps its previous value and the header still counts as processed.
    try {
        mLogStartTime = Util::DeviceTimeToTime(date, time);
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: invalid log start time in log: "
                     "%04d-%02d-%02d %02d:%02d:%02d",
                     device, function, date.year, date.month, date.day, time.hour, time.minute,
                     time.second);
    }
    mHeaderProcessed = true;
}

void PMemExerciseParser::convertHeaderStringsToUnicode(
    const std::shared_ptr<Vellum::LogContainer>& header) {
    // For the older layouts only; text that is already UTF-8 would have its non-ASCII bytes
    // encoded a second time.
    header->setString("Activity", Util::ConvertFromISO8859(header->getString("Activity")));
}

void PMemExerciseParser::checkHeaderLimits(const std::shared_ptr<Vellum::LogContainer>& header) {
    // The no-value sentinels of the signed 16-bit altitude fields, and +-99 degrees Celsius in
    // kelvin exactly as the unit conversion computes them.
    constexpr double kMaxTemperature = 273.15 + 99.0;
    constexpr double kMinTemperature = 273.15 - 99.0;
    // Both sentinels are whole numbers that a double holds exactly, so == is enough. A removed
    // extreme takes its time along, since that time would describe nothing.
    if (header->getDouble("Altitude.Max") == 32767) {
        eraseKey(*header, "Altitude.Max");
        eraseKey(*header, "Altitude.MaxTime");
    }
    if (header->getDouble("Altitude.Min") == -32768) {
        eraseKey(*header, "Altitude.Min");
        eraseKey(*header, "Altitude.MinTime");
    }
    eraseIfEmpty(*header, "Altitude");
    // The limit itself is still accepted: 99 degrees, 372.15 K, stays, while 100 degrees, 373.15
    // K, is removed.
    if (header->getDouble("Temperature.Max") > kMaxTemperature) {
        eraseKey(*header, "Temperature.Max");
        eraseKey(*header, "Temperature.MaxTime");
    }
    if (header->getDouble("Temperature.Min") < kMinTemperature) {
        eraseKey(*header, "Temperature.Min");
        eraseKey(*header, "Temperature.MinTime");
    }
    eraseIfEmpty(*header, "Temperature");
}

void PMemExerciseParser::checkHeaderMinMaxValues(
    const std::shared_ptr<Vellum::LogContainer>& header) {
    // The prefix identifies the log by its DateTime, so that property has to be set before this
    // runs.
    const std::string prefix =
        Util::Format("[%s] PMemExerciseParser::%s: (%s)", mDeviceName.c_str(),
                     "checkHeaderMinMaxValues", header->getString("DateTime").c_str());
    for (const char* group : {"Altitude", "Temperature", "Cadence", "HR", "Speed"})
        validateMinMaxDouble(header, group, prefix);
}

void PMemExerciseParser::normalizeHeaderPoolLength(
    const std::shared_ptr<Vellum::LogContainer>& header) {
    // Replaces the value and unit pair with one PoolLength. A zero or absent unit keeps the
    // number, so 25 stays 25; another unit sends it through the yard and metre conversion. A
    // length of 0 yields no PoolLength, and the pair is erased in every case.
    if (header->hasProperty("PoolLengthValue")) {
        const auto length = static_cast<std::uint16_t>(
            clampToInteger<std::int32_t>(header->getDouble("PoolLengthValue")));
        if (length != 0) {
            double metres = length;
            if (header->hasProperty("PoolLengthUnit") && header->getDouble("PoolLengthUnit") != 0)
                metres = Unit::Convert(Unit::Meter, Unit::Yard, metres);
            header->setUint("PoolLength", clampToInteger<std::uint32_t>(metres));
        }
    }
    header->erase("PoolLengthValue");
    header->erase("PoolLengthUnit");
}

namespace {

// Left undefined, so validateMinMax compiles only for the two types specialised below.
template <typename T>
struct MinMaxAccess;

template <>
struct MinMaxAccess<double> {
    static double get(Vellum::LogContainer& c, const std::string& k) { return c.getDouble(k); }
    static void set(Vellum::LogContainer& c, const std::string& k, double v) { c.setDouble(k, v); }
    static double middle(double min, double max) { return (max - min) * 0.5 + min; }
};

template <>
struct MinMaxAccess<std::int32_t> {
    static std::int32_t get(Vellum::LogContainer& c, const std::string& k) { return c.getInt(k); }
    static void set(Vellum::LogContainer& c, const std::string& k, std::int32_t v) {
        c.setInt(k, v);
    }
    // In 64 bits: the difference of two 32-bit values may not fit 32.
    static std::int32_t middle(std::int32_t min, std::int32_t max) {
        // For -3 and 4 this is 7 / 2 - 3 = 0. With min <= max the result lies between them, so the
        // narrowing loses nothing.
        return static_cast<std::int32_t>((std::int64_t{max} - min) / 2 + min);
    }
};

// Makes Min, Avg and Max of one group agree, writing only properties that already exist. `key` is
// the bare group name, such as "HR".
template <typename T>
void validateMinMax(Vellum::LogContainer& c, const std::string& key, const std::string& prefix) {
    using Access = MinMaxAccess<T>;
    const std::string maxKey = key + ".Max", minKey = key + ".Min", avgKey = key + ".Avg";
    const bool hasMax = c.hasProperty(maxKey), hasMin = c.hasProperty(minKey),
               hasAvg = c.hasProperty(avgKey);
    // A lone Max has nothing to be compared with. Past this line a group without Min is sure to
    // have Avg.
    if (!hasAvg && !hasMin) return;
    // Avg is the yardstick when present, otherwise Min stands in for it.
    const T reference = hasAvg ? Access::get(c, avgKey) : Access::get(c, minKey);
    if (hasMax && hasMin) {
        const T max = Access::get(c, maxKey), min = Access::get(c, minKey);
        // Crossed limits both become the reference: Min 80, Max 60 and Avg 70 give 70 and 70;
        // without Avg both become 80.
        if (min > max) {
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s %s max < min", prefix.c_str(),
                         key.c_str());
            Access::set(c, maxKey, reference);
            Access::set(c, minKey, reference);
        } else if (reference > max || reference < min) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s %s avg not between min and max",
                         prefix.c_str(), key.c_str());
            // Reached only with an Avg, because Min as the reference cannot lie outside the limits
            // here. Min 60, Max 180 and Avg 200 give an Avg of 120.
            Access::set(c, avgKey, Access::middle(min, max));
        }
    } else if (hasMax) {
        const T max = Access::get(c, maxKey);
        // With one limit missing, the limit is trusted and Avg is pulled onto it: Max 150 and Avg
        // 160 give 150.
        if (reference > max) {
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s %s max < avg", prefix.c_str(),
                         key.c_str());
            Access::set(c, avgKey, max);
        }
    } else if (hasMin) {
        const T min = Access::get(c, minKey);
        // Without Avg the reference is Min itself, so the test fails and no Avg is created.
        if (min > reference) {
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s %s min > avg", prefix.c_str(),
                         key.c_str());
            Access::set(c, avgKey, min);
        }
    }
}

}  // namespace

// Gives other source files access to the template, which is local to this one. `container` is
// dereferenced unchecked and must not be null.
void validateMinMaxDouble(const std::shared_ptr<Vellum::LogContainer>& container,
                          const std::string& key, const std::string& prefix) {
    validateMinMax<double>(*container, key, prefix);
}

// Reads and writes through getInt and setInt, so the midpoint is a whole number; the same non-null
// rule applies.
void validateMinMaxInt(const std::shared_ptr<Vellum::LogContainer>& container,
                       const std::string& key, const std::string& prefix) {
    validateMinMax<std::int32_t>(*container, key, prefix);
}

}  // namespace Logging
