// The settings block of a custom mode, service to device: the records and their order are the
// byte layout that the watch expects, chosen by the device's catalogue options.
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/common/DebugLog.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/wrendisplays/DataRecord.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace Parley {
namespace Wren {

using boost::property_tree::ptree;

namespace {

constexpr const char* kFunction = "convertSubTreeCustomModeSettings";

// A missing path and a value that does not convert to T both give the fallback, so a malformed
// setting never raises an error. With T as uint16_t, "70000" does not fit and is treated as
// absent.
template <typename T>
T read(const ptree& settings, const char* path, T absent) {
    return settings.get_optional<T>(path).value_or(absent);
}

// A decimal integer: optional sign and digits, white space around allowed.
bool isDecimalInteger(const std::string& text, bool& nonZero) {
    // The text is only scanned, not converted, so a run of digits of any length cannot overflow.
    // "-07 " is accepted with nonZero true, "+0" is accepted with nonZero false, and "12x" is
    // rejected although nonZero is already true by then, so nonZero means something only when the
    // result is true.
    std::size_t at = 0;
    const auto skipSpace = [&text, &at] {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    };
    skipSpace();
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t digits = at;
    nonZero = false;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        nonZero = nonZero || text[at] != '0';
        ++at;
    }
    // A bare sign or blank text has no digits and is not a number.
    if (at == digits) return false;
    skipSpace();
    return at == text.size();
}

// A sensor switch: a Boolean, or a decimal integer, which counts as true unless it is 0. The
// way back writes the masked bit (256 for the foot sensor), which must read as switched on.
bool readSensor(const ptree& settings, const std::string& path) {
    // The Boolean reading accepts 0, 1, true and false. Text such as "256" fails it and goes on to
    // the integer scan, so the order of the two attempts matters only for values that are not
    // Booleans.
    if (const auto flag = settings.get_optional<bool>(path)) return *flag;
    const auto text = settings.get_optional<std::string>(path);
    bool nonZero = false;
    return text && isDecimalInteger(*text, nonZero) && nonZero;
}

// Speed × 100 in the 16 bits of the record; out-of-range values are clamped before the
// conversion to an integer, which would otherwise be undefined.
std::uint16_t autoPauseSpeed(const boost::optional<float>& speed) {
    if (!speed) return 0;
    const double scaled = static_cast<double>(*speed) * 100.0;
    std::int32_t whole = 0;
    // NaN compares false with both limits, so without this test of its own it would reach the cast
    // at the end of the chain.
    if (std::isnan(scaled))
        whole = 0;
    else if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        whole = std::numeric_limits<std::int32_t>::max();
    else if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        whole = std::numeric_limits<std::int32_t>::min();
    else
        whole = static_cast<std::int32_t>(scaled);
    // Going through uint32_t keeps the low 16 bits with a defined result for negative values too.
    // A speed of 1.5 gives 150, and -1.5 gives -150, which is stored as 65386.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(whole));
}

// Pairs a settings path, in which the dot descends into the usehw subtree, with the bit it sets in
// the USEHW record.
struct SensorBit {
    const char* key;
    std::uint16_t bit;
};

constexpr SensorBit kSensorBits[] = {
    {"usehw.hrbelt", 0x0001},      {"usehw.accelerometer", 0x0004}, {"usehw.powercuff", 0x0040},
    {"usehw.cadencecuff", 0x0080}, {"usehw.footcuff", 0x0100},      {"usehw.bikecuff1", 0x0800},
    {"usehw.bikecuff2", 0x1000},   {"usehw.bikecuff3", 0x2000},
};
// Kept out of the table because this bit is also derived from the others, after the table has been
// walked.
constexpr std::uint16_t kCuffsBit = 0x0002;

}  // namespace

// Appends the records in one fixed sequence in which index numbers them without gaps, so an option
// that adds a record shifts the position of those after it. Absent settings are replaced by
// defaults instead of stopping the conversion, which is why the result is true on every path.
// Moving a record or an index++ changes the layout.
bool WrenCustomModeConverter::convertSubTreeCustomModeSettings(const ptree& settings,
                                                               ptree& records) {
    // Values on which the layout rests come first.
    std::int32_t autoLap = 0;
    // The distance counts only while the switch is on. With use 0 and distance 1000 the AUTOLAP
    // record is still written, but holds 0.
    if (read<std::int32_t>(settings, "autolap.use", 0) != 0)
        autoLap = read<std::int32_t>(settings, "autolap.distance", 0);

    const std::int32_t hrLimitsUse = read<std::int32_t>(settings, "hrlimits.use", 0);
    std::int32_t hrLow = 0;
    std::int32_t hrHigh = 0;
    // Either the setting or the device option is enough to read the limits, and a limit missing
    // then becomes 255. When neither holds, both stay 0 even if the settings contain numbers, and
    // the HRHIGH and HRLOW records are written all the same.
    if (hrLimitsUse != 0 || mpDevice->hasOption("custommodeconfig.usehrlimits")) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "[%s] %s: Adding custommodeconfig.usehrlimits", mName.c_str(), kFunction);
        hrLow = read<std::int32_t>(settings, "hrlimits.low", 255);
        hrHigh = read<std::int32_t>(settings, "hrlimits.high", 255);
    }

    std::uint16_t hardware = 0;
    for (const SensorBit& sensor : kSensorBits)
        if (readSensor(settings, sensor.key)) hardware |= sensor.bit;
    // Any sensor found above also switches this bit on, so usehw.powercuff alone gives 0x0040 |
    // 0x0002 = 0x0042. The test has to follow the loop, since it looks at the finished mask.
    if (readSensor(settings, "usehw.cuffs") || hardware != 0) hardware |= kCuffsBit;

    const bool autoStart = read<bool>(settings, "autostart.use", false);
    // AUTOPAUSE has two meanings. Devices with the interval timer option get the scaled speed, the
    // others get these minutes, so both are read before the branch is known.
    const std::uint8_t autoPauseMinutes = read<std::uint8_t>(settings, "autopause.minutes", 0);
    const std::uint16_t autoPause = autoPauseSpeed(settings.get_optional<float>("autopause.speed"));

    // The first two records have fixed positions, and counting by index starts after them. Their
    // values, like the other string settings below, are handed on as text without a numeric check
    // here.
    appendDataRecord(records, 0, "EXERCISENAME", mUtf8 ? "string64" : "string16",
                     settings.get<std::string>("name", "Default"));
    appendDataRecord(records, 1, "ACTIVITYID", "uint16",
                     settings.get<std::string>("activityid", "0"));

    int index = 2;
    if (mpDevice->hasOption("custommodeconfig.custommodeid")) {
        // The identifier is split into two 16-bit halves, low half first. Making it unsigned
        // beforehand gives the shift plain zero fill: 70000 becomes 4464 and 1, while -1 becomes
        // 65535 and 65535.
        const auto id = static_cast<std::uint32_t>(read<std::int32_t>(settings, "custommodeid", 0));
        appendDataRecord(records, index++, "CMIDLOW", "uint16", std::to_string(id & 0xFFFF));
        appendDataRecord(records, index++, "CMIDHIGH", "uint16", std::to_string(id >> 16));
    }
    appendDataRecord(records, index++, "USEHW", "uint16", std::to_string(hardware));
    appendDataRecord(records, index++, "ALTIBAROMODE", "uint16",
                     settings.get<std::string>("altibaromode", "2"));
    appendDataRecord(records, index++, "GPSPOWERMODE", "uint16",
                     settings.get<std::string>("gpsinterval", "1"));
    appendDataRecord(records, index++, "RECORDINGINTERVAL", "uint16",
                     settings.get<std::string>("recordinginterval", "1"));
    appendDataRecord(records, index++, "AUTOLAP", "uint16", std::to_string(autoLap));
    appendDataRecord(records, index++, "HRHIGH", "uint16", std::to_string(hrHigh));
    appendDataRecord(records, index++, "HRLOW", "uint16", std::to_string(hrLow));
    // Asked afresh: limits switched on by the settings alone get no switch record.
    if (mpDevice->hasOption("custommodeconfig.usehrlimits"))
        appendDataRecord(records, index++, "HRLIMITSUSE", "uint16", std::to_string(hrLimitsUse));

    if (mpDevice->hasOption("custommodeconfig.intervaltimer")) {
        appendDataRecord(records, index++, "AUTOSTART", "uint16", "0");
        appendDataRecord(records, index++, "AUTOPAUSE", "uint16", std::to_string(autoPause));
        if (mpDevice->hasOption("custommodeconfig.autoscrolling"))
            appendDataRecord(records, index++, "AUTOSCROLLING", "uint16",
                             std::to_string(read<std::uint16_t>(settings, "autoscrolling", 0)));
        appendDataRecord(records, index++, "INT_TIMER_FLAGS", "uint16",
                         read<bool>(settings, "intervaltimer.use", false) ? "1" : "0");
        appendDataRecord(
            records, index++, "INT_TIMER_COUNT", "uint16",
            std::to_string(read<std::uint16_t>(settings, "intervaltimer.repetitions", 0)));
        // Three intervals of six records are written whatever the settings hold, and a missing
        // interval leaves zeros, so the block keeps its length. The record names are the same in
        // each round, so only index and order tell the intervals apart.
        for (int k = 1; k <= 3; ++k) {
            std::uint16_t time = 0;
            std::uint16_t distance = 0;
            int type = 0;
            const std::string path = "intervaltimer.interval" + std::to_string(k);
            if (const auto interval = settings.get_child_optional(path)) {
                time = read<std::uint16_t>(*interval, "time", 0);
                distance = read<std::uint16_t>(*interval, "distance", 0);
                // Time takes precedence over distance. Time 60 with distance 400 gives type 1 and
                // length 60, while time 0 with distance 400 gives type 0 and length 400.
                type = time != 0 ? 1 : 0;
                ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                             "[%s] %s: found interval %d (%d s, %d m, type %d)", mName.c_str(),
                             kFunction, k - 1, time, distance, type);
            }
            appendDataRecord(records, index++, "INT_TIMER_1_FLAGS", "uint8", "0");
            appendDataRecord(records, index++, "INT_TIMER_1_TYPE", "uint8", std::to_string(type));
            appendDataRecord(records, index++, "INT_TIMER_1_MAXLIMIT", "uint16", "0");
            appendDataRecord(records, index++, "INT_TIMER_1_MINLIMIT", "uint16", "0");
            appendDataRecord(records, index++, "INT_TIMER_1_PADDING", "uint16", "0");
            appendDataRecord(records, index++, "INT_TIMER_1_LEN", "uint32",
                             std::to_string(type == 1 ? time : distance));
        }
    } else {
        // Without the interval timer option three zero records stand in this place, and the start
        // and pause records then depend on an option each.
        appendDataRecord(records, index++, "INTERVALTIMER1", "uint16", "0");
        appendDataRecord(records, index++, "INTERVALTIMER2", "uint16", "0");
        appendDataRecord(records, index++, "INTERVALTIMER3", "uint16", "0");
        if (mpDevice->hasOption("custommodeconfig.autostart"))
            appendDataRecord(records, index++, "AUTOSTART", "uint16", autoStart ? "1" : "0");
        if (mpDevice->hasOption("custommodeconfig.autopause"))
            appendDataRecord(records, index++, "AUTOPAUSE", "uint16",
                             std::to_string(autoPauseMinutes));
    }

    if (mpDevice->hasOption("custommodeconfig.displaymode")) {
        // An absent or unconvertible display setting is sent as 255 rather than 0.
        appendDataRecord(
            records, index++, "BACKLIGHT_MODE", "uint16",
            std::to_string(read<std::uint16_t>(settings, "displaymode.backlightmode", 255)));
        appendDataRecord(
            records, index++, "DISPLAY_INVERT", "uint16",
            std::to_string(read<std::uint16_t>(settings, "displaymode.displayinvert", 255)));
        // Asked only inside the display mode block, so this option has no effect on a device that
        // lacks custommodeconfig.displaymode.
        if (mpDevice->hasOption("custommodeconfig.navigationselection"))
            appendDataRecord(
                records, index++, "NAVIGATION_SELECTION", "uint16",
                std::to_string(read<std::uint8_t>(settings, "navigationselection", 0)));
    }
    return true;
}

}  // namespace Wren
}  // namespace Parley
