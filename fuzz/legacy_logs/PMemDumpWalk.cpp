// A memory image decoded exercise by exercise: the logger header at byte 0, the region the
// whole input. Both walkers run: every exercise into both log kinds, and the search for one.
#include "legacy/logs/PMemExerciseParser.h"

#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"

#include <cstddef>
#include <cstdint>
#include <vector>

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
    return 0;
}
