#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimPathProvider.h"

namespace lattice::peer {

// The watch's sleep history (/Daily/Sleep/Timeline/Data) and system events (/Analytics/Data)
// (SimSleep.json). Asked for, the watch writes them under the request's file name into its
// file system (the SimFileSystem folder) and answers 201. A test scripts it through a folder
// looked at afresh on every request, <name> being "sleep" or "analytics":
//   <name>.kbm      the bytes the watch writes; no file: it answers 204.
//   <name>.status   a decimal status answered instead (a 201 still writes the file).
//   requests        the simulator appends "GET <path> [timestamp=<n>] filename=<name>" for
//                   every request, and " present" when the file of an earlier request is still
//                   on the watch, so a test sees overlapping requests.
// Lives on the device context.
class SimSleep final : public SimPathProvider {
public:
    SimSleep(std::filesystem::path folder, std::filesystem::path fileSystemRoot);

    // The descriptor sets "SLEEP247" and "SYSEVENTS" as KBEM; empty for another id.
    //   SLEEP247: 1 Samples+Sample.TimeISO8601 (utf8), in the sample's
    //     Attributes."kelvor/kfl/247/sleep".Header: 2 Quality (uint8), 3 Duration (uint32),
    //     4 SleepQuality (uint8).
    //   SYSEVENTS: 1 Events+Event.Time (uint32), 2 Events.Event.Type (uint16),
    //     3 Events.Event.Text (utf8).
    static std::vector<std::uint8_t> descriptorSet(const std::string& id);

    void onGetRequest(Request& request, const ParameterList& parameters) override;

private:
    enum Resource : std::size_t {
        SLEEP,
        ANALYTICS,
        RESOURCE_COUNT,
    };

    void log(const std::string& line) const;

    std::filesystem::path mFolder;
    std::filesystem::path mRoot;
};

}  // namespace lattice::peer
