// A stored crash dump of any content, as a start finds it in the port's area (another run's
// dump, or damaged bytes): the start prints it and clears it. Whatever the records hold, every
// line is one of the dump's own, a damaged dump gives its one line and nothing else, a whole
// one at most a line per record and per context, and the area is left cleared. Input shorter
// than the area is padded with zeros; bytes past it are not the dump's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lattice/middleware/engine/CrashDump.h"
#include "platform/ltport/LtPort.h"

namespace {

std::vector<std::string> gLines;

void capture(bool, const char* text) { gLines.emplace_back(text); }

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > sizeof(lattice::CrashDumpData)) return 0;
    // A copy of the area's own size, so that a read past the dump is seen.
    auto* stored =
        static_cast<lattice::CrashDumpData*>(std::calloc(1, sizeof(lattice::CrashDumpData)));
    check(stored != nullptr);
    if (size != 0) std::memcpy(stored, data, size);
    const bool intact = std::memcmp(stored->mMagic, "LTC\0", 4) == 0 &&
                        stored->mCount <= lattice::CrashDumpData::kMaxRecords;
    const std::size_t count = stored->mCount;

    gLines.clear();
    LtDebugOutSetHook(&capture);
    stored->createSystemEventsAndClear();
    LtDebugOutSetHook(nullptr);

    for (const std::string& line : gLines) {
        check(line.compare(0, 12, "LTMAIN ERR: ") == 0);
        check(line.back() == '\n');
    }
    if (!intact) {
        check(gLines.size() == 1);
        check(gLines[0].find("CrashDump appears corrupted, clearing") != std::string::npos);
    } else {
        check(gLines.size() <= count + lattice::CrashDumpData::kContextCount);
    }
    check(std::memcmp(stored->mMagic, "\0\0\0\0", 4) == 0);
    std::free(stored);
    return 0;
}
