// The first byte picks a fixed descriptor set, or (kDrawnRegistry) has the next bytes draw one
// (FuzzDraw.h), as a watch's descriptors would make it; the rest is JSON text, or drawn values
// over the drawn set's paths, that is encoded to KBEM and decoded again. Bad input may only end
// in an empty result or the codec's own exception.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzDraw.h"
#include "FuzzRegistries.h"
#include "core/common/DebugLog.h"
#include "kbem/KflParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size == 0) return 0;
    std::shared_ptr<BKFL::KflDescriptor> registry;
    std::string text;
    unsigned long maxChunk = 0;
    if (data[0] == fuzzkbem::kDrawnRegistry) {
        fuzzkbem::Draw draw(data + 1, size - 1);
        fuzzkbem::DrawnSet set = fuzzkbem::drawSet(draw, 32);
        registry = fuzzkbem::registry(set);
        uint8_t choice = draw.byte();
        maxChunk = choice >= 128 ? 16 + choice % 64 : 0;
        if (choice & 1) {
            fuzzkbem::ValueTree values = fuzzkbem::drawValues(draw, set);
            text = fuzzkbem::clientJson(values, 1 + draw.count(4096));
        } else {
            text = draw.rest();
        }
    } else {
        const auto& all = fuzzkbem::registries();
        registry = all[data[0] % all.size()];
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        maxChunk = data[0] >= 128 ? 16 + data[0] % 32 : 0;
    }
    BKFL::KflParser parser(registry);
    if (parser.encodeJson(text, maxChunk) == 0) return 0;
    try {
        std::ostringstream out;
        parser.decodeToJson(parser.data().data(), parser.data().size(), out, false);
    } catch (const KbemException&) {
    }
    return 0;
}
