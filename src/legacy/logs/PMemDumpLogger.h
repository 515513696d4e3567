#pragma once

#include <cstdint>

#include "legacy/logs/PMem.h"
#include "legacy/logs/PMemLogger.h"

namespace Logging {

// The logger of a memory image, installed as this thread's device memory for the object's
// lifetime. A region too small for its header, or lying beyond the image, has no logger:
// `result` then says PMEM_ERR_RANGE and nothing is installed.
class PMemDumpLogger {
public:
    PMemDumpLogger(const std::uint8_t* image, std::uint32_t headerAddress, std::uint32_t imageSize,
                   std::uint32_t regionSize);
    ~PMemDumpLogger();
    PMemDumpLogger(const PMemDumpLogger&) = delete;
    PMemDumpLogger& operator=(const PMemDumpLogger&) = delete;

    IPMem memory{};
    std::uint8_t header[PMEM_LOGGER_HEADER_SIZE] = {};
    PMemLogger logger{};
    int result = PMEM_OK;
};

}  // namespace Logging
