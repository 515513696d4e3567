// Feeds the bytes as one KBEM message through the JSON and timeline decoders of the facade.
// Bad input may only end in the codec's own exception.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "core/common/DebugLog.h"
#include "kbem/KflParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Refused lines and values are logged; writing those lines would only slow the search.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    std::vector<uint8_t> message(data, data + size);
    try {
        BKFL::KflParser parser;
        std::ostringstream json;
        parser.decodeToJson(message.data(), message.size(), json, true);
    } catch (const KbemException&) {
    }
    try {
        BKFL::KflParser parser;
        if (parser.isTimeline(message)) {
            std::ostringstream samples;
            parser.decodeTimelineSamplesToJson(message, samples, true);
        }
        size_t count = 0;
        parser.decodeTimelineSamplesToJson(message, [&](sjson::Object&) { ++count; });
    } catch (const KbemException&) {
    }
    return 0;
}
