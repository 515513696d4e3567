#pragma once

#include "SimFraming.h"
#include "SimNspDevice.h"

#include <cstdint>
#include <string>

namespace legacysim {

class SimWatch;

// A third-generation watch as the simulator's --moa mode and the service benchmarks serve it:
// its nine binary data areas (erased, 256 KiB each) with their table and checksums, a logbook
// of one exercise whose slice lies in the log memory below the areas, a settings block that
// keeps what the computer writes, a points-of-interest block (empty at first) and the KFL
// nodes an update keeps beside the settings (TimelinePart, DeviceHistory). The
// identity is the Moa model's on a firmware that takes routes with altitude graphs.
class SimMoaWatch {
public:
    static constexpr std::uint32_t kAreaBase = 0x100000;
    static constexpr std::uint32_t kAreaSize = 0x40000;
    static constexpr std::uint32_t kLogStart = 0x1000;
    // The exercise's time in the logbook.
    static constexpr const char* kLogTime = "2016-05-02T09:30:00";

    // The Moa identity: name, hardware and firmware; the serial is the caller's.
    static SimIdentity identity(const std::string& serial);
    // The watch's descriptors: the logbook, the area table, the settings and the POIs.
    static Bytes descriptors();
    // The settings block the watch starts with, KBEM over `descriptors()`: units, personal
    // data, time, sports, status, rules, display and four cuffs.
    static Bytes settingsBlock();
    // Puts `bytes` at the start of the named area in the raw memory (erased behind them) and
    // gives the area `checksum` in the table; false when the watch has no such area or the
    // bytes do not fit.
    static bool setArea(SimWatch& watch, const std::string& name, const Bytes& bytes,
                        const std::string& checksum);
    // The bytes at the start of the named area, `length` of them (its whole size when 0).
    static Bytes area(const SimWatch& watch, const std::string& name, std::size_t length = 0);
    // The stored slice of one exercise with `extraSamples` periodic samples (a second apart in
    // count, not in time) besides its few own.
    static Bytes exerciseSlice(unsigned extraSamples);
    // The log options of a catalogue row (a <log> element) that convert that exercise.
    static std::string logOptionsXml();

    // Serves all of it on `watch`: descriptors, real serial, area table, raw memory, logbook.
    static void install(SimWatch& watch, const std::string& realSerial, unsigned extraSamples);
};

}  // namespace legacysim
