// The first byte picks a descriptor set; the rest is KFL XML text encoded to KBEM and decoded
// again to XML. Bad input may only end in an empty result or the codec's own exception.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzRegistries.h"
#include "core/common/DebugLog.h"
#include "kbem/KflParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size == 0) return 0;
    const auto& all = fuzzkbem::registries();
    BKFL::KflParser parser(all[data[0] % all.size()]);
    std::string xml(reinterpret_cast<const char*>(data + 1), size - 1);
    unsigned long maxChunk = data[0] >= 128 ? 16 + data[0] % 32 : 0;
    if (parser.encode(xml, "", maxChunk) == 0) return 0;
    try {
        std::ostringstream out;
        parser.decodeToKfl(parser.data().data(), parser.data().size(), out);
    } catch (const KbemException&) {
    }
    return 0;
}
