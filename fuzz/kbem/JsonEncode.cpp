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
    const fuzzkbem::EncoderInput in = fuzzkbem::encoderInput(
        data, size, fuzzkbem::registries(),
        [](const fuzzkbem::ValueTree& v, uint32_t copies, size_t most) {
            return fuzzkbem::clientJson(v, copies, most);
        });
    BKFL::KflParser parser(in.registry);
    if (parser.encodeJson(in.text, in.maxChunk) == 0) return 0;
    try {
        std::ostringstream out;
        parser.decodeToJson(parser.data().data(), parser.data().size(), out, false);
    } catch (const KbemException&) {
    }
    return 0;
}
