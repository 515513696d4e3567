#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimPathProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::peer {

// The watch's time-zone settings and activity trend (SimActivity.json), kept in a folder a
// test fills, looked at afresh on every request (a missing file answers 404):
//   AutomaticTimeZoneSync  "1" or "0"            /Settings/General/AutomaticTimeZoneSync
//   TimeZoneInfo           the zone name          /Settings/General/TimeZoneInfo {tzName}
//   Offset                 minutes                /Settings/User/Time/LocalTime/Offset
//   TimeZone               a zone-table name      /Settings/User/Time/LocalTime/TimeZone
//   trend                  the answers of /Activity/TrendData, one a line, in the order they
//                          are asked for (the last line answers every later request; writing
//                          other text into the file starts again from its first line):
//                          "<status> [<entry> ...]", an entry "key=value,key=value..." with the
//                          keys timestamp, steps, energy, hr, hrMin, hrMax, spo2, altitude.
//   requests               the simulator appends "GET <path>[ timestamp=<n>]" for every
//                          request, so a test sees what was asked and in which order.
// Lives on the device context.
class SimActivity final : public SimPathProvider {
public:
    // What one answer part of a record can hold.
    static constexpr std::size_t kMaxEntriesPerPage = 60;

    explicit SimActivity(std::filesystem::path folder);

    void onGetRequest(Request& request, const ParameterList& parameters) override;

    struct Entry {
        // Absent fields stay absent in the answer.
        bool has[8] = {};
        std::int64_t value[8] = {};
    };
    struct Page {
        std::uint32_t status = 0;
        std::vector<Entry> entries;
    };
    // One line of the trend file; false when it does not read as a page.
    static bool parsePage(const std::string& line, Page& page);

private:
    enum Resource : std::size_t {
        AUTO_SYNC,
        ZONE_INFO,
        OFFSET,
        ZONE_ID,
        TREND,
        RESOURCE_COUNT,
    };

    void log(const std::string& line) const;
    void answerTrend(Request& request, const ParameterList& parameters);
    void answerRecord(Request& request, Resource resource, Result status);

    std::filesystem::path mFolder;
    services::RecordFields mFields;
    std::string mText;
    std::string mTrend;
    std::size_t mNextLine = 0;
    bool mAnswerBool = false;
    std::int16_t mAnswer16 = 0;
};

}  // namespace lattice::peer
