// Feeds the bytes as one KBEM message through the KFL XML decoder of the facade, to a tree
// and to XML text. Bad input may only end in the codec's own exception.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "core/common/DebugLog.h"
#include "kbem/KflParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    try {
        BKFL::KflParser parser;
        std::ostringstream xml;
        parser.decodeToKfl(data, size, xml);
    } catch (const KbemException&) {
    }
    try {
        BKFL::KflParser parser;
        parser.decode(data, size);
    } catch (const KbemException&) {
    }
    return 0;
}
