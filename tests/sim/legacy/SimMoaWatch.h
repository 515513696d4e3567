#pragma once

#include "SimFraming.h"
#include "SimNspDevice.h"

#include <cstdint>
#include <string>

namespace legacysim {

class SimWatch;

// A third-generation watch as the simulator's --moa mode and the service benchmarks serve it:
// its nine binary data areas (erased, 256 KiB each) with their table and checksums, and a
// logbook of one exercise whose slice lies in the log memory below the areas. The identity
// is the Moa model's on a firmware that takes routes with altitude graphs.
class SimMoaWatch {
public:
    static constexpr std::uint32_t kAreaBase = 0x100000;
    static constexpr std::uint32_t kAreaSize = 0x40000;
    static constexpr std::uint32_t kLogStart = 0x1000;
    // The exercise's time in the logbook.
    static constexpr const char* kLogTime = "2016-05-02T09:30:00";

    // The Moa identity: name, hardware and firmware; the serial is the caller's.
    static SimIdentity identity(const std::string& serial);
    // The watch's descriptors: the logbook and the area table.
    static Bytes descriptors();
    // The stored slice of one exercise with `extraSamples` periodic samples (a second apart in
    // count, not in time) besides its few own.
    static Bytes exerciseSlice(unsigned extraSamples);
    // The log options of a catalogue row (a <log> element) that convert that exercise.
    static std::string logOptionsXml();

    // Serves all of it on `watch`: descriptors, real serial, area table, raw memory, logbook.
    static void install(SimWatch& watch, const std::string& realSerial, unsigned extraSamples);
};

}  // namespace legacysim
