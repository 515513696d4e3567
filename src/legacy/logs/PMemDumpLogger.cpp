/*
 * Fills an IPMem record and a PMemLogger for a caller's image, and only when the log region lies
 * inside that image installs the record and starts the logger.
 */
#include "legacy/logs/PMemDumpLogger.h"

namespace Logging {

PMemDumpLogger::PMemDumpLogger(const std::uint8_t* image, std::uint32_t headerAddress,
                               std::uint32_t imageSize, std::uint32_t regionSize) {
    memory.read = &m_read;
    memory.write = &m_write;
    memory.flush = &m_flush;
    memory.size = imageSize;
    memory.context = const_cast<std::uint8_t*>(image);
    logger.headerAddress = headerAddress;
    logger.areaStart = headerAddress + PMEM_LOGGER_HEADER_SIZE;
    logger.areaSize = regionSize - PMEM_LOGGER_HEADER_SIZE;
    logger.header = header;
    logger.reserved = nullptr;
    logger.addressBase = 0;
    // Testing headerAddress first keeps imageSize - headerAddress from wrapping: in a 1000-byte
    // image, a 200-byte region at 900 fails because 200 > 100.
    if (!image || regionSize <= PMEM_LOGGER_HEADER_SIZE || headerAddress > imageSize ||
        regionSize > imageSize - headerAddress) {
        result = PMEM_ERR_RANGE;
        return;
    }
    result = PMem_Initialize(&memory);
    if (result == PMEM_OK) result = PMemLogger_Initialize(&logger);
}

PMemDumpLogger::~PMemDumpLogger() { PMem_Initialize(nullptr); }

}  // namespace Logging
