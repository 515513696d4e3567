/*
 * Bounds-checks reads and writes and hands them to the callbacks of the record installed on the
 * calling thread, so PMem_Initialize has to succeed on that thread first. The callbacks get the
 * record back as their first argument, which is how they reach its context. The m_ functions can
 * serve as such callbacks: the read copies out of an image in memory, the write and flush just
 * report success.
 */
#include "legacy/logs/PMem.h"

#include <cstring>

namespace {

thread_local const IPMem* tInstalled = nullptr;

// In 64 bits: a 32-bit sum wraps and would let a damaged address near 2^32 through.
bool outOfRange(uint32_t address, uint32_t length) {
    // Address 0xFFFFFFF0 with length 0x20 sums to 0x100000010 here, not to 0x10.
    return address > tInstalled->size || static_cast<uint64_t>(address) + length > tInstalled->size;
}

}  // namespace

extern "C" {

int PMem_Initialize(const IPMem* record) {
    tInstalled = nullptr;
    if (!record || !record->read || !record->write) return PMEM_ERR_ARGUMENT;
    if (record->size == 0) return PMEM_ERR_RANGE;
    tInstalled = record;
    return PMEM_OK;
}

int PMem_Read(void* destination, uint32_t address, uint32_t length) {
    if (!tInstalled) return PMEM_ERR_NOT_INITIALIZED;
    if (outOfRange(address, length)) return PMEM_ERR_RANGE;
    if (!destination) return PMEM_ERR_ARGUMENT;
    return tInstalled->read(tInstalled, destination, address, length);
}

int PMem_Write(uint32_t address, const void* source, uint32_t length) {
    if (!tInstalled) return PMEM_ERR_NOT_INITIALIZED;
    if (outOfRange(address, length)) return PMEM_ERR_RANGE;
    // Zero length is an error for a write, while a zero-length read goes on to the callback.
    if (!source || length == 0) return PMEM_ERR_ARGUMENT;
    return tInstalled->write(tInstalled, address, source, length);
}

int PMem_Flush(void) {
    if (!tInstalled) return PMEM_ERR_NOT_INITIALIZED;
    if (!tInstalled->flush) return PMEM_OK;
    return tInstalled->flush(tInstalled);
}

uint32_t PMem_Size(void) { return tInstalled ? tInstalled->size : 0; }

}  // extern "C"

namespace Logging {

int m_read(const IPMem* pmem, void* destination, uint32_t address, uint32_t length) {
    if (length != 0)
        std::memcpy(destination, static_cast<const uint8_t*>(pmem->context) + address, length);
    return PMEM_OK;
}

int m_write(const IPMem*, uint32_t, const void*, uint32_t) { return PMEM_OK; }

int m_flush(const IPMem*) { return PMEM_OK; }

}  // namespace Logging
