/*
 * Stands in for device memory and reads logger contents back for the tests. WritableMemory
 * publishes an IPMem record whose callbacks work on a byte vector and count their calls.
 * LoggerRegion describes where a logger's header and ring lie in such memory, and walkSlices()
 * collects the stored records through the slice and data iterators. The memory has to be installed
 * before the logger or its iterators touch it.
 */
#pragma once

#include "legacy/logs/PMemLogger.h"
#include "legacy/logs/PMemNumbers.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace testsupport {

// Device memory that takes writes, installed on the calling thread for the fixture's life.
class WritableMemory {
public:
    explicit WritableMemory(std::uint32_t size, std::uint8_t fill = 0) : bytes(size, fill) {
        record.read = &read;
        record.write = &write;
        record.flush = &flush;
        record.size = size;
        // The callbacks receive only the record, and the context leads from it back to this
        // object. A copy would still point at the original, hence the deleted copy operations.
        record.context = this;
        install();
    }
    // Withdraws the record before the bytes it refers to are destroyed.
    ~WritableMemory() { PMem_Initialize(nullptr); }
    WritableMemory(const WritableMemory&) = delete;
    WritableMemory& operator=(const WritableMemory&) = delete;

    // Can be called again to make this memory the current one after another was installed.
    void install() { PMem_Initialize(&record); }

    // A device address is used directly as an index here, so every access must stay within the
    // size given at construction.
    std::vector<std::uint8_t> bytes;
    IPMem record{};
    // The counters count calls, not bytes; a read of length 0 counts too.
    int reads = 0;
    int writes = 0;
    int flushes = 0;

private:
    static WritableMemory& self(const IPMem* pmem) {
        return *static_cast<WritableMemory*>(pmem->context);
    }
    static int read(const IPMem* pmem, void* destination, std::uint32_t address,
                    std::uint32_t length) {
        ++self(pmem).reads;
        if (length) std::memcpy(destination, self(pmem).bytes.data() + address, length);
        return 0;
    }
    static int write(const IPMem* pmem, std::uint32_t address, const void* source,
                     std::uint32_t length) {
        ++self(pmem).writes;
        std::memcpy(self(pmem).bytes.data() + address, source, length);
        return 0;
    }
    static int flush(const IPMem* pmem) {
        ++self(pmem).flushes;
        return 0;
    }
};

// A logger region: the header at `headerAddress`, the ring right after it.
struct LoggerRegion {
    LoggerRegion(std::uint32_t headerAddress, std::uint32_t areaSize, std::uint32_t base = 0) {
        logger.headerAddress = headerAddress;
        logger.areaStart = headerAddress + PMEM_LOGGER_HEADER_SIZE;
        logger.areaSize = areaSize;
        // Points into this same object, so a copied region would share the original's header
        // buffer; copying is deleted for that reason.
        logger.header = header;
        logger.reserved = nullptr;
        logger.addressBase = base;
    }
    LoggerRegion(const LoggerRegion&) = delete;
    LoggerRegion& operator=(const LoggerRegion&) = delete;

    std::uint8_t header[PMEM_LOGGER_HEADER_SIZE] = {};
    PMemLogger logger{};
};

using Record = std::vector<std::uint8_t>;
using Slice = std::vector<Record>;

inline Record makeRecord(std::size_t length, std::uint8_t seed) {
    Record record(length);
    // Wraps at 256: seed 250 gives 250, 1, 8. Neighbouring bytes always differ, so a shifted
    // record shows up.
    for (std::size_t i = 0; i < length; ++i) record[i] = static_cast<std::uint8_t>(seed + i * 7);
    return record;
}

// Reads every slice from the iterator on, each as its records; stops at the first failure.
inline std::vector<Slice> walkSlices(PMemSliceIterator& it) {
    std::vector<Slice> slices;
    while (!it.atEnd) {
        Slice slice;
        // Zeroed, so its size is 0 until Begin finds a record.
        PMemDataIterator data{};
        PMemSliceIterator_Begin(&it, &data);
        while (data.size != 0) {
            Record record(data.size);
            // A failed read ends this slice's records; those already read are kept.
            if (PMemDataIterator_Read(&data, record.data(), data.size, 0) != 0) break;
            slice.push_back(record);
            PMemDataIterator_Next(&data);
        }
        // A slice without records is added as well, so indexes match slice positions.
        slices.push_back(slice);
        PMemSliceIterator_Next(&it);
    }
    return slices;
}

using Logging::u32At;

}  // namespace testsupport
