// Training-program-area images as a watch returns them, through the position getters and the
// parser. Whatever parses to items must build back into an area with room for them and parse
// again to the same items and zone limits (names only ever shortened at a cut-off character).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/binaryarea/TrainingProgramAreaConverter.h"

namespace {

using Vellum::TrainingProgramAreaConverter;

void check(bool condition) {
    if (!condition) std::abort();
}

void roundTrip(const std::vector<unsigned char>& zones, const ltjson::Json& items,
               unsigned long used) {
    const auto& before = items.array_items();
    // An item on 1970-01-01 parses back as "startTime" 0, which names no program start.
    if (std::any_of(before.begin(), before.end(),
                    [](const ltjson::Json& item) { return item["startTime"].uint_value() == 0; }))
        return;

    std::vector<unsigned char> rebuilt;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    check(TrainingProgramAreaConverter::createBinary(zones, items, used + 1, rebuilt, blocks));
    check(rebuilt.size() == used + 1 && blocks.size() == 1 && blocks[0].offset == 0 &&
          blocks[0].size == used);

    std::vector<unsigned char> zonesAgain;
    ltjson::Json again;
    check(TrainingProgramAreaConverter::parse(rebuilt, zonesAgain, again));
    check(zonesAgain == zones);
    const auto& after = again.array_items();
    check(before.size() == after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        for (const char* key : {"startTime", "completed", "activityId", "moveId", "distance",
                                "duration", "intensity", "moveType"})
            check(before[i][key] == after[i][key]);
        const std::string& name = before[i]["activityName"].string_value();
        const std::string& kept = after[i]["activityName"].string_value();
        check(kept.size() <= 23 && name.compare(0, kept.size(), kept) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Damaged images are the point here; their log lines are not.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    const std::vector<unsigned char> image(data, data + size);

    unsigned int offset = 0;
    unsigned long length = 0;
    TrainingProgramAreaConverter::getHeaderPosition(offset, length);
    TrainingProgramAreaConverter::getDataPosition(image, offset, length);

    std::vector<unsigned char> zones;
    ltjson::Json items;
    if (!TrainingProgramAreaConverter::parse(image, zones, items)) return 0;
    check(zones.size() == 4 && items.type() == ltjson::Json::ARRAY);
    const size_t count = items.array_items().size();
    if (count != 0) {
        check(offset == 12 && length == 40 * count);
        roundTrip(zones, items, offset + length);
    }
    return 0;
}
