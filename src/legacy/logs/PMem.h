#pragma once

#include <stdint.h>

// Access to the persistent memory (PMEM) that watches keep their logs in, through a record
// of callbacks. The record is installed per thread: a walk installs its own, walks and ends
// on one thread, so walks of different devices on their own threads never see each other's
// memory.

#ifdef __cplusplus
extern "C" {
#endif

enum PMemResult {
    PMEM_OK = 0,
    PMEM_ERR_ARGUMENT = 1,         // null pointer, zero length, iterator without a logger
    PMEM_ERR_RANGE = 3,            // address or address + length beyond the memory size
    PMEM_ERR_NOT_INITIALIZED = 4,  // no memory interface installed
    PMEM_ERR_CHECKSUM = 5,         // logger header check byte wrong
    PMEM_ERR_NO_SPACE = 6,         // ring area too small for the item, or no room left
    PMEM_ERR_POSITION = 7,         // outside the ring area, empty, no further slice or record
    PMEM_ERR_STATE = 8,            // not allowed while a slice is open (or closed)
};

typedef struct IPMem IPMem;
struct IPMem {
    int (*read)(const IPMem* pmem, void* destination, uint32_t address, uint32_t length);
    int (*write)(const IPMem* pmem, uint32_t address, const void* source, uint32_t length);
    int (*flush)(const IPMem* pmem);  // may be null
    uint32_t size;
    void* context;  // the callbacks' own
};

// Clears the calling thread's record, then installs `record` (not copied: it must outlive
// its use). A null record clears only.
int PMem_Initialize(const IPMem* record);
int PMem_Read(void* destination, uint32_t address, uint32_t length);
int PMem_Write(uint32_t address, const void* source, uint32_t length);
int PMem_Flush(void);
uint32_t PMem_Size(void);

#ifdef __cplusplus
}

namespace Logging {

// An interface over a copy of device memory: `context` is the image's first byte and `size`
// its length. Writes and flushes leave the copy unchanged.
int m_read(const IPMem* pmem, void* destination, uint32_t address, uint32_t length);
int m_write(const IPMem* pmem, uint32_t address, const void* source, uint32_t length);
int m_flush(const IPMem* pmem);

}  // namespace Logging
#endif
