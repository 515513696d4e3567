// A PMEM logger region walked the readers' way, newest first and oldest first: the first four
// bytes give the address base (little-endian), the rest are the header and the ring.
#include "legacy/logs/PMemLogger.h"

#include "core/common/DebugLog.h"
#include "legacy/logs/PMemNumbers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void walk(PMemLogger& logger, bool newestFirst) {
    PMemSliceIterator slices{};
    if (newestFirst)
        PMemLogger_Front(&logger, &slices);
    else
        PMemLogger_Back(&logger, &slices);
    std::vector<uint8_t> record;
    while (!slices.atEnd) {
        PMemDataIterator data{};
        PMemSliceIterator_Begin(&slices, &data);
        while (data.size != 0) {
            record.resize(data.size);
            PMemDataIterator_Read(&data, record.data(), data.size, 0);
            PMemDataIterator_Next(&data);
        }
        PMemSliceIterator_Next(&slices);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Damaged headers are logged on every input: keep the log quiet.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size < 4 || size - 4 > UINT32_MAX) return 0;
    const uint32_t base = Logging::u32At(data);
    const std::vector<uint8_t> image(data + 4, data + size);
    IPMem memory{&Logging::m_read, &Logging::m_write, &Logging::m_flush,
                 static_cast<uint32_t>(image.size()), const_cast<uint8_t*>(image.data())};
    if (PMem_Initialize(&memory) != PMEM_OK) return 0;

    uint8_t header[PMEM_LOGGER_HEADER_SIZE] = {};
    PMemLogger logger{};
    logger.headerAddress = 0;
    logger.areaStart = PMEM_LOGGER_HEADER_SIZE;
    logger.areaSize = image.size() > PMEM_LOGGER_HEADER_SIZE
                          ? static_cast<uint32_t>(image.size()) - PMEM_LOGGER_HEADER_SIZE
                          : 0;
    logger.header = header;
    logger.addressBase = base;
    // A failed check still fills the header copy: walk it anyway, damaged images are the point.
    const int result = PMemLogger_Initialize(&logger);
    if (result == PMEM_OK || result == PMEM_ERR_CHECKSUM) {
        walk(logger, true);
        walk(logger, false);
    }
    PMem_Initialize(nullptr);
    return 0;
}
