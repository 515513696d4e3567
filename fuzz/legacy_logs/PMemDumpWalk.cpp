// A memory image decoded exercise by exercise: the logger header at byte 0, the region the
// whole input. Both walkers run: every exercise into both log kinds, and the search for one.
// The timeline search runs over a full-size image whose logger region is the input; the
// image is exactly its size, so a read past it is caught, and its document must be JSON.
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemToTimelineParser.h"

#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/json/JsonText.h"

namespace {

using boost::property_tree::ptree;

ptree definition() {
    ptree d;
    d.put("<xmlattr>.version", "2.1");
    ptree periodic;
    ptree time;
    time.put("id", 1);
    time.put("name", "Time");
    time.put("type", "uint32");
    time.put("value.unit", "ms");
    periodic.add_child("sample", time);
    ptree altitude;
    altitude.put("id", 2);
    altitude.put("name", "Altitude");
    altitude.put("type", "int16");
    altitude.put("value.unit", "m");
    periodic.add_child("sample", altitude);
    d.add_child("training.periodic", periodic);
    d.add_child("training.episodic", ptree());
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    static const ptree logDefinition = definition();
    if (size > UINT32_MAX) return 0;
    const std::vector<uint8_t> image(data, data + size);
    const auto length = static_cast<uint32_t>(size);
    for (int kind : {0, 1}) {
        try {
            Logging::PMemExerciseParser::parseDump(kind, image.data(), 0, length, length,
                                                   logDefinition, kind == 0, kind == 0);
        } catch (const DeviceException&) {
            // A bad logger header is the one thing it rejects.
        }
    }
    Logging::PMemExerciseParser::findMove("2016-05-01T08:30:00", image.data(), 0, length, length,
                                          logDefinition);

    using Logging::PMemToTimelineParser;
    static std::vector<uint8_t> fullImage(PMemToTimelineParser::kImageSize);
    const size_t region = std::min<size_t>(size, PMemToTimelineParser::kRegionSize);
    std::copy(data, data + region, fullImage.begin() + PMemToTimelineParser::kHeaderAddress);
    std::fill(fullImage.begin() + PMemToTimelineParser::kHeaderAddress + region, fullImage.end(),
              0);
    std::ostringstream out;
    if (PMemToTimelineParser::findMove(out, nullptr, "2016-05-01T08:30:00", fullImage.data(),
                                       fullImage.size(), logDefinition, "1", "n", "h", "s")) {
        sjson::Value value;
        if (!sjson::read(out.str(), value)) std::abort();
    }
    // The same region in an image cut short after it is refused unread.
    std::ostringstream refused;
    if (PMemToTimelineParser::findMove(refused, nullptr, "2016-05-01T08:30:00", fullImage.data(),
                                       PMemToTimelineParser::kHeaderAddress + region, logDefinition,
                                       "1", "n", "h", "s") &&
        region < PMemToTimelineParser::kRegionSize)
        std::abort();
    return 0;
}
