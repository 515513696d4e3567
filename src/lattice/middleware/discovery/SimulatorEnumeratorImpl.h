#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lattice::device_discovery {

// One simulator as it announced itself.
struct DeviceInfo {
    std::string serial;
    std::string description;
    std::string address;
};

// Finds device simulators running on this computer: processes whose command line names the
// simulator, each announcing itself in "simulator.tmp" in its directory.
class SimulatorEnumeratorImpl {
public:
    static constexpr const char* kSimulatorName = "Quarrymoor";
    static constexpr const char* kAnnouncementFile = "simulator.tmp";

    // Appends every simulator found now.
    void enumDevices(std::vector<DeviceInfo>& devices) const;

    // The directory in which a simulator process announces itself, ending in "/": the parent of
    // the folder its " --fsroot " argument (the last) names, else the parent of its working
    // directory. Empty when none.
    static std::string directoryOf(int pid, const std::string& commandLine);
    // Reads an announcement line: "<time ms>::<interval ms>#<description>/<address>/<serial>".
    // False for a malformed line, or for one announced too short a time ago (nowMs is the
    // calendar time in milliseconds since 1970).
    static bool parseAnnouncement(const std::string& line, double nowMs, DeviceInfo& out);
};

}  // namespace lattice::device_discovery
