// The Tessel settings parser on any bytes: truncated records, texts without their NUL and
// lengths whose sums wrap 32 bits end the parse; nothing is read outside the buffer and every
// record moves the parse on. Lines are formatted (the credential mask included) but not written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "legacy/moa/TesselSettings.h"

namespace {

bool swallow(LogLevel, const char*) { return false; }

std::size_t nodes(const boost::property_tree::ptree& tree) {
    std::size_t count = 1;
    for (const auto& child : tree) count += nodes(child.second);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet =
        (Vellum::setDebugLevel(LOG_LEVEL_DEBUG), Vellum::setDebugLogCallback(&swallow), true);
    (void)quiet;
    const boost::property_tree::ptree tree =
        parseTesselSettings(data, static_cast<unsigned int>(size));
    // A record takes at least ten bytes and a key adds one node per byte at most.
    if (nodes(tree) > 1 + size * 2) std::abort();
    return 0;
}
