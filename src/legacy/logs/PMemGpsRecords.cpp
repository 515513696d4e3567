// The GPS records of an exercise: user-data fixes, navigation records with their delta
// codings, test values and raw receiver messages.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/logs/PMemEpisodicLayouts.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainerFactory.h"
#include "legacy/model/base/Unit.h"

namespace Logging {

namespace {

// Offsets of the navigation record.
constexpr unsigned kNavValid = 0;
constexpr unsigned kNavType = 2;
constexpr unsigned kYear = 4;
constexpr unsigned kMonth = 6;
constexpr unsigned kDay = 7;
constexpr unsigned kHour = 8;
constexpr unsigned kMinute = 9;
// Counts milliseconds within the minute, as the record has no seconds field; 59999 still fits its
// 16 bits.
constexpr unsigned kMillisecond = 10;
// Latitude and longitude are signed 32-bit values in 1e-7 degree.
constexpr unsigned kLatitude = 12;
constexpr unsigned kLongitude = 16;
// Signed 32-bit centimetres.
constexpr unsigned kAltitude = 20;
// Centimetres per second; the heading after it is in 0.01 degree.
constexpr unsigned kSpeed = 24;
constexpr unsigned kHeading = 26;
constexpr unsigned kEhpe = 28;
constexpr unsigned kSatelliteCount = 32;
// Holds five times the HDOP.
constexpr unsigned kHdop = 33;
constexpr unsigned kSatellites = 34;
constexpr unsigned kSatelliteEntries = 12;
constexpr unsigned kSatelliteEntrySize = 4;

// Four bytes each for time offset, latitude and longitude, two each for altitude and heading, and
// one for EHPE.
constexpr unsigned kUserDataSize = 17;
// Two 16-bit coordinate deltas, 16-bit milliseconds, an EHPE byte and a satellite count.
constexpr unsigned kSmallSize = 8;
constexpr unsigned kTinySize = 3;
constexpr unsigned kTestSize = 13;
// The last field read is the two-byte speed at offset 40, so 42 bytes are needed.
constexpr unsigned kRawNavigationSize = 42;
constexpr std::uint8_t kRawNavigationType = 41;

constexpr std::uint32_t kTinyEhpeCap = 700;  // cm

// Moves a coordinate by a delta in 1e-6 degree, wrapping as the device's 32-bit sum does.
void addToCoordinate(std::uint8_t* p, int delta) {
    // Times 10 turns the delta into the record's 1e-7 degree units. Adding as unsigned keeps
    // negative deltas and overflow well defined: -5 adds 0xFFFFFFCE, which is -50.
    putU32(p, u32At(p) + static_cast<std::uint32_t>(delta * 10));
}

// Reads the fields of raw receiver messages, whose high byte comes first: bytes 1 and 2 give 258.
std::uint16_t u16BigEndianAt(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Unit::Convert takes the target unit first and the source unit second.
double radiansFromDegrees(double degrees) {
    return Unit::Convert(Unit::Radian, Unit::Degree, degrees);
}

// Bits 0-2 choose the solution and bits 4-5 the altitude hold; the masks keep both indexes inside
// their tables. Other known bits append a phrase, while bits 8, 11, 14 and 15 add nothing. For
// example 0x0094 gives "4 or more SV KF solution, KF alti hold, DGPS corr".
std::string navTypeExplanation(std::uint16_t word) {
    static const char* const kSolutions[8] = {"no fix",
                                              "1-SV KF solution",
                                              "2-SV KF solution",
                                              "3-SV KF solution",
                                              "4 or more SV KF solution",
                                              "2-D least-squares solution",
                                              "3-D least-squares solution",
                                              "DR solution (see bits 8, 14-15)"};
    static const char* const kAltitudeHolds[4] = {"", ", KF alti hold", ", user alti hold",
                                                  ", always alti hold"};
    std::string text = kSolutions[word & 7];
    if (word & 0x0008) text += ", trickle";
    text += kAltitudeHolds[(word >> 4) & 3];
    if (word & 0x0040) text += ", DOP exceeded";
    if (word & 0x0080) text += ", DGPS corr";
    if (word & 0x0200) text += ", overdetermined";
    if (word & 0x0400) text += ", velo DR timeout";
    if (word & 0x1000) text += ", invalid velocity";
    if (word & 0x2000) text += ", alti hold disabled";
    return text;
}

}  // namespace

// Turns a user-data fix into a sample. A value outside its limits is logged and left out, and the
// rest of the fix is kept.
void PMemExerciseParser::processEpisodicGPS(const std::uint8_t* data, unsigned length) {
    const char* function = "processEpisodicGPS";
    const char* device = mDeviceName.c_str();
    auto sample = newEventContainer();
    if (!sample) return;
    // Short fixes are zero-padded.
    std::uint8_t record[kUserDataSize] = {};
    // Bytes past 17 are ignored. A fix of 12 bytes reads altitude, heading and EHPE as 0.
    std::memcpy(record, data, std::min(length, kUserDataSize));

    // Milliseconds on the GPS clock, kept only until correctLocationTimes turns them into Time.
    if (mTimelineMode) sample->setUint("GPSTimeOffset", u32At(record));

    const double latitude = s32At(record + 4) * 1e-7;
    const double longitude = s32At(record + 8) * 1e-7;
    // Latitude and longitude are dropped together, since one without the other is no position.
    if (longitude < -180 || latitude > 90 || latitude < -90 || longitude > 180) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: gps lat/lon is outside of limits (%f %f)",
                     device, function, latitude, longitude);
    } else {
        sample->setDouble("Latitude", radiansFromDegrees(latitude));
        sample->setDouble("Longitude", radiansFromDegrees(longitude));
    }

    // The cast restores the sign for heights below zero: 0xFFF6 becomes -10.
    const double altitude = static_cast<std::int16_t>(u16At(record + 12));
    if (altitude >= -1000 && altitude <= 10000) {
        sample->setDouble("GPSAltitude", altitude);
    } else {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser:::%s: gps altitude is outside of limits (%f)", device,
                     function, altitude);
    }

    const double heading = u16At(record + 14) * 0.01;
    if (heading > 360) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: GPS heading outsied of limits (%f)", device,
                     function, heading);
    } else {
        sample->setDouble("GPSHeading", radiansFromDegrees(heading));
    }

    // The byte is taken as it stands, unlike the navigation record, whose EHPE is in centimetres.
    sample->setDouble("EHPE", record[16]);

    // Once navigation records give UTC, the fixes of the user-data stream add nothing.
    if (!mHasUtcReference) newSample(sample, record, kUserDataSize);
}

// Expands three codings into one full record and reads the sample from that. GpsData15 is
// complete, GpsData16 is a change from the last GpsData15, and GpsData17 a change from the last
// record expanded here. Records must therefore arrive in recorded order, or positions come out
// wrong.
void PMemExerciseParser::processEpisodicGpsData(EpisodicDataId id, std::uint32_t time,
                                                const std::uint8_t* data, unsigned length) {
    const char* function = "processEpisodicGpsData";
    const char* device = mDeviceName.c_str();
    auto sample = newEventContainer();
    if (!sample) return;

    PMEM::GpsPrimaryData record;
    const char* sampleType = nullptr;
    switch (id) {
        case GpsData15:
            // Cleared first so that a short record does not keep bytes of the previous base.
            mGpsBaseRecord.fill(0);
            std::memcpy(mGpsBaseRecord.data(), data,
                        std::min<std::size_t>(length, mGpsBaseRecord.size()));
            record = mGpsBaseRecord;
            sampleType = "gps-base";
            break;
        case GpsData16:
            if (!hasDataSize(function, length, kSmallSize)) return;
            // Works on a copy, so successive small records are each measured from the same base
            // and do not add up. Date, hour and minute stay those of the base.
            record = mGpsBaseRecord;
            addToCoordinate(&record[kLatitude], static_cast<std::int16_t>(u16At(data)));
            addToCoordinate(&record[kLongitude], static_cast<std::int16_t>(u16At(data + 2)));
            putU16(&record[kMillisecond], u16At(data + 4));
            // The byte is in metres and the record in centimetres, so 5 is stored as 500.
            putU32(&record[kEhpe], data[6] * 100u);
            record[kSatelliteCount] = data[7];
            sampleType = "gps-small";
            break;
        case GpsData17:
            if (!hasDataSize(function, length, kTinySize)) return;
            // Tiny deltas chain: two records of +3 move the position by 6e-6 degree in total.
            record = mLastGpsRecord;
            addToCoordinate(&record[kLatitude], static_cast<std::int8_t>(data[0]));
            addToCoordinate(&record[kLongitude], static_cast<std::int8_t>(data[1]));
            // The low six bits are the second within the minute, so 45 becomes 45000 ms. The upper
            // two bits are ignored.
            putU16(&record[kMillisecond], static_cast<std::uint16_t>((data[2] & 0x3f) * 1000));
            // An inherited EHPE of 1200 cm is lowered to 700, while 350 stays.
            putU32(&record[kEhpe], std::min(u32At(&record[kEhpe]), kTinyEhpeCap));
            sampleType = "gps-tiny";
            break;
        default:
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: invalid id %d", device, function,
                         static_cast<int>(id));
            // After an unknown id a tiny record starts from zeros; its year 0 then fails the range
            // check below and it gets no UTC.
            mLastGpsRecord.fill(0);
            return;
    }
    const std::uint8_t* w = record.data();

    // The delta codings carry none of these fields, so writing them for those records would only
    // repeat old values.
    if (id == GpsData15) {
        if (!mTimelineMode) {
            const std::uint16_t navType = u16At(w + kNavType);
            sample->setString("NavType", Util::HexToString(navType));
            sample->setString("NavValid",
                              u16At(w + kNavValid) == 0 ? "validated" : "not validated");
            sample->setString("NavTypeExplanation", navTypeExplanation(navType));
        }
        for (unsigned i = 0; i < kSatelliteEntries; ++i) {
            auto satellite = Vellum::LogContainerFactory::create(
                LoggedGpsSatelliteDataMap, w + kSatellites + i * kSatelliteEntrySize,
                sample->getContainerType());
            // The state is clamped to 16 bits before its flags are tested, then replaced by text.
            // A state of 0xa0 sets both CodeLocked and Ephemeris and gives "State 0xa0".
            const std::uint16_t state =
                satellite->hasProperty("State")
                    ? clampToInteger<std::uint16_t>(satellite->getDouble("State"))
                    : 0;
            satellite->setBool("CodeLocked", (state & 0x20) != 0);
            satellite->setBool("Ephemeris", (state & 0x80) != 0);
            // "%#x" writes 0 without its prefix, as the state text has it.
            satellite->setString("Custom", Util::Format("State %#x", static_cast<unsigned>(state)));
            satellite->erase("State");
            if (!sample->hasProperty("Satellites")) sample->setArray("Satellites", newEventArray());
            sample->getArray("Satellites")->push_back(satellite.get(), "Satellite");
        }
        // Centimetres become metres. A height or heading out of range is left out here without a
        // log line.
        const double altitude = s32At(w + kAltitude) / 100.0;
        if (altitude >= -1000 && altitude <= 10000) sample->setDouble("GPSAltitude", altitude);
        const std::uint16_t heading = u16At(w + kHeading);
        if (heading <= 36000) sample->setDouble("GPSHeading", radiansFromDegrees(heading * 0.01));
        // Converted from centimetres to metres per second, so 250 becomes 2.5.
        sample->setDouble("GPSSpeed", Unit::Convert(Unit::MeterPerSecond, Unit::CentimeterPerSecond,
                                                    u16At(w + kSpeed)));
        sample->setDouble("GpsHDOP", w[kHdop] / 5.0);
    }
    // A tiny record brings no satellite count of its own.
    if (id != GpsData17) sample->setUint("NumberOfSatellites", w[kSatelliteCount]);

    sample->setDouble("Latitude", radiansFromDegrees(s32At(w + kLatitude) * 1e-7));
    sample->setDouble("Longitude", radiansFromDegrees(s32At(w + kLongitude) * 1e-7));
    sample->setDouble("EHPE", u32At(w + kEhpe) / 100.0);
    // The record's time is in milliseconds after the last periodic sample: 120 s and 350 give
    // 120.35.
    const double logTime = mLastPeriodicTime + time / 1000.0;
    sample->setDouble("Time", logTime);

    const Date date{u16At(w + kYear), w[kMonth], w[kDay]};
    const TimeHMMSec clock{w[kHour], w[kMinute], u16At(w + kMillisecond)};
    bool valid = date.year >= 1400 && date.year <= 10000;
    if (valid) {
        try {
            const boost::posix_time::ptime utc = Util::DeviceTimeToTime(date, clock);
            // A special value takes the same path as a conversion that throws or a year out of
            // range.
            if (utc.is_special()) throw std::out_of_range("beyond the calendar");
            sample->setString("UTC", Util::TimeToString(utc, true) + "Z");
            // Only the first valid time becomes the reference, so stampUtc applies one fixed
            // offset to the whole log. From then on processEpisodicGPS adds no more samples.
            if (!mHasUtcReference) {
                mUtcReference = utc;
                mUtcReferenceLogTime = logTime;
                mHasUtcReference = true;
            }
        } catch (const std::exception&) {
            valid = false;
        }
    }
    // The sample is still stored with its position and log time, only without a UTC.
    if (!valid) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: invalid UTC timestamp %d-%d-%d %d:%d:%d(ms)",
                     device, function, date.year, date.month, date.day, clock.hour, clock.minute,
                     static_cast<int>(clock.millisecond));
    }

    sample->setString("SampleType", sampleType);
    // The expanded record is passed on, not the few delta bytes that arrived.
    newSample(sample, w, static_cast<unsigned>(record.size()));
    // Saved even when the UTC was invalid, because the next tiny record needs this position.
    mLastGpsRecord = record;
}

// Builds the sample from the field map, then corrects the two DOP values, which are stored
// fivefold: 8 becomes 1.6. A missing one is written as 0.
void PMemExerciseParser::processEpisodicGPSTestData(std::uint32_t time, const std::uint8_t* data,
                                                    unsigned length) {
    if (!hasDataSize("processEpisodicGPSTestData", length, kTestSize)) return;
    auto sample =
        Vellum::LogContainerFactory::create(LoggedGpsTestDataMap, data, mLog->getContainerType());
    if (!sample) return;  // a log of neither kind
    for (const char* key : {"GpsHDOP", "GpsVDOP"}) {
        const double value = sample->hasProperty(key) ? sample->getDouble(key) : 0.0;
        sample->setDouble(key, value / 5);
    }
    newSample(time, sample, data, length);
}

// Only logs an error; the payload is not read and no sample is added.
void PMemExerciseParser::processEpisodicGPSDebugData(std::uint32_t, const std::uint8_t*, unsigned) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "[%s] PMemExerciseParser::%s: Old debugging output formatting removed",
                 mDeviceName.c_str(), "processEpisodicGPSDebugData");
}

// Keeps each raw message as its type and full hex text, and adds decoded fields for navigation
// messages that are long enough.
void PMemExerciseParser::processEpisodicRawGpsData(std::uint32_t time, const std::uint8_t* data,
                                                   unsigned length) {
    const char* function = "processEpisodicRawGpsData";
    auto sample = newEventContainer();
    if (!sample) return;
    // Byte 0 is read as the type, so an empty message must stop here.
    if (!hasDataSize(function, length, 1)) return;
    sample->setUint("GPSRawMessageType", data[0]);
    sample->setString("GPSRawMessage", Util::BufferToHexString(data, length));
    // A navigation message cut short keeps its type and text without the fields.
    if (data[0] == kRawNavigationType && hasDataSize(function, length, kRawNavigationSize)) {
        sample->setUint("GPSRawNavValid", u16BigEndianAt(data + 1));
        sample->setUint("GPSRawNavType", u16BigEndianAt(data + 3));
        sample->setUint("GPSRawSpeedOverGround", u16BigEndianAt(data + 40));
    }
    newSample(time, sample, data, length);
}

}  // namespace Logging
