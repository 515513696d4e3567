#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimFolder.h"
#include "SimPathProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::peer {

// The watch's system-event log (/Device/SystemEvent, SimSystemEvent.json), scripted through a
// folder looked at afresh on every request:
//   events    one event a line, "<sequence number> <timestamp> <module id> <text>"; a GET
//             answers those from its SequenceNumber on (at most kMaxEvents), none without
//             the file.
//   repeat    when present, every GET answers all events whatever it asks for, as a watch
//             that repeats old events.
//   status    a status answered instead of 200.
//   requests  the simulator appends "GET /Device/SystemEvent SequenceNumber=<n>".
// Lives on the device context.
class SimSystemEvent final : public SimPathProvider {
public:
    static constexpr std::size_t kMaxEvents = 100;

    explicit SimSystemEvent(std::filesystem::path folder);

    void onGetRequest(Request& request, const ParameterList& parameters) override;

private:
    enum Resource : std::size_t {
        SYSTEM_EVENT,
        RESOURCE_COUNT,
    };

    SimFolder mFolder;
    services::RecordFields mFields;
    // The texts the record points at while it is answered.
    std::vector<std::string> mTexts;
};

}  // namespace lattice::peer
