// An event-log area as read from a watch: the first four bytes give the area's device address
// (little-endian), the rest are the area's bytes.
#include "legacy/logs/PMemEventLogParser.h"

#include "core/common/DebugLog.h"
#include "legacy/logs/PMemNumbers.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Damaged headers are logged on every input: keep the log quiet.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size < 4) return 0;
    const uint32_t address = Logging::u32At(data);
    // The area in a buffer of its own exact size, so a read past it is caught.
    const std::vector<uint8_t> area(data + 4, data + size);
    boost::property_tree::ptree out;
    try {
        Logging::PMemEventLogParser::parseArea(out, address, area.data(),
                                               static_cast<uint32_t>(area.size()), "fuzz");
    } catch (const std::out_of_range&) {
        // a start time that is no calendar date
    }
    return 0;
}
