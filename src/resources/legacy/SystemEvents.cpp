/*
 * Turns one system event of a watch into one line of log text. The 16-bit module id is split in
 * two: the top 4 bits choose a level and the low 12 bits are looked up in a table of id ranges.
 * The line then joins both names with the sequence number, the local time and the escaped text.
 * The tables are constant and nothing else is shared, so calls need no order.
 */
#include "resources/legacy/SystemEvents.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace KDX {

namespace {

// A run of consecutive module ids, where names[i] belongs to id first + i. The order inside each
// name array is thus part of the mapping: a name inserted in the middle shifts all later ones.
struct ModuleRow {
    std::uint16_t first;
    const char* const* names;
    std::size_t count;
};

const char* const kFault[] = {"FAULT"};
const char* const kLattice[] = {"LTAPI", "LTCOMM", "LTDEVD", "LTMAIN", "LTPORT"};
const char* const kSystem[] = {"SCHEDULER", "MPU", "WATCHDOG", "POWER_STATE", "DRT", "BOOTLOOP"};
const char* const kBuses[] = {"SPI", "I2C", "UART", "BLE", "WIFI"};
const char* const kServices[] = {"LOGGER",    "FILESYSTEM",  "SPEEDBLEND",          "INTERCHIP",
                                 "SETTINGS",  "COMPASS",     "PERIPHERAL_FIRMWARE", "FWUPDATE",
                                 "ALTIBLEND", "BLENDEDTRACK"};
const char* const kFeatures[] = {"ACTIVITY",     "NAVIGATION",      "LAPENGINE", "SYNC",
                                 "TRAININGLAB",  "SLEEP",           "ANALYTICS", "COACH",
                                 "PLANNEDMOVES", "CHARGINGREMINDER"};
const char* const kApplication[] = {"APPLICATION", "UI_FRAMEWORK", "DUKTAPE"};
const char* const kDrivers[] = {"MAGNETOMETER",  "GPS",       "DISPLAY", "TOUCH",
                                "ACCELEROMETER", "GYROSCOPE", "VIBRA",   "BUZZER",
                                "EXT_FLASH",     "INT_FLASH", "PMIC",    "FUEL_GAUGE",
                                "BUTTON",        "PRESSURE",  "OHR"};

// Takes the count from the array's type, so a name appended to an array widens its range without
// another edit.
template <std::size_t N>
constexpr ModuleRow row(std::uint16_t first, const char* const (&names)[N]) {
    return {first, names, N};
}

// The ranges must not overlap, as the first row that fits wins. The drivers start at 0x701, so
// 0x700 has no name.
const ModuleRow kModuleNameMap[] = {
    row(0x000, kFault),    row(0x100, kLattice),  row(0x200, kSystem),      row(0x300, kBuses),
    row(0x400, kServices), row(0x500, kFeatures), row(0x600, kApplication), row(0x701, kDrivers),
};

const char* const kLevels[] = {"ERR", "WRN", "EVT", "TRC"};

// The watch's text on one line: line feeds and other control bytes as C escapes.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass unchanged; as negative
        // chars they would count as below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Exactly enough for the backslash, the "x", two hex digits and the
                    // terminating zero.
                    char code[5];
                    std::snprintf(code, sizeof code, "\\x%02X", c);
                    out += code;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

}  // namespace

const char* SystemEvents::levelName(std::uint16_t moduleId) {
    // The shift leaves 0 to 15: 0x2402 gives 2, which is "EVT", and values from 4 up have no
    // entry.
    const unsigned level = moduleId >> 12;
    return level < 4 ? kLevels[level] : "WTF";
}

const char* SystemEvents::moduleName(std::uint16_t moduleId) {
    const unsigned module = moduleId & 0x0FFFu;
    for (const ModuleRow& each : kModuleNameMap) {
        // For 0x2402 the low bits are 0x402, which falls in the row starting at 0x400 with index
        // 2, "SPEEDBLEND".
        if (module >= each.first && module < each.first + each.count) {
            return each.names[module - each.first];
        }
    }
    return "<Unknown>";
}

std::string SystemEvents::line(std::uint64_t sequenceNumber, std::uint64_t timestamp,
                               std::uint16_t moduleId, const std::string& text) {
    // A time beyond what the calendar functions take shows as the epoch.
    const std::time_t when =
        timestamp <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) * 64
            ? static_cast<std::time_t>(timestamp)
            : 0;
    std::tm local{};
    localtime_r(&when, &local);
    char head[96];
    // The month counts from 0 and the year from 1900, hence the additions. A sequence number above
    // 9999 is written in full, since the width is only a minimum.
    std::snprintf(head, sizeof head, "#%04llu %02d.%02d.%04d %.02d:%.02d:%.02d : ",
                  static_cast<unsigned long long>(sequenceNumber), local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(head) + levelName(moduleId) + " " + moduleName(moduleId) + " : " +
           escaped(text) + "\n";
}

}  // namespace KDX
