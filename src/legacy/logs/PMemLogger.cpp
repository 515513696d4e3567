/*
 * Keeps a log of slices in a ring of persistent memory, reached through PMem_Read and PMem_Write.
 * A slice is opened, filled with length-prefixed records and closed; when room runs out, the
 * oldest slices are given up. The logger works on a header copy in RAM, which opening, closing,
 * flushing, popping and resetting write back, while a push changes only the copy. Slice iterators
 * follow the links between slices, and data iterators step through the records of one slice, both
 * bounding their walk so that damaged links or lengths cannot keep them going round.
 */
#include "legacy/logs/PMemLogger.h"

#include "core/common/DebugLog.h"
#include "legacy/logs/PMemNumbers.h"

#include <algorithm>
#include <cstring>

namespace {

using Logging::putU16;
using Logging::putU32;
using Logging::u16At;
using Logging::u32At;

// Byte offsets in the logger header: four 32-bit fields, the open flag and a check byte over
// everything before it.
enum HeaderOffset : uint32_t {
    kNewest = 0,
    kOldest = 4,
    kCount = 8,
    kWrite = 12,
    kOpen = 16,
    kCheck = 17,
};
// Each slice starts with a tag and the addresses of its neighbours. Records follow, each a 16-bit
// length and its bytes, and a zero length ends them.
enum SliceOffset : uint32_t { kTag = 0, kNext = 4, kPrev = 8 };
constexpr uint8_t kTagBytes[4] = {'P', 'M', 'E', 'M'};
constexpr uint32_t kOpenSliceSize = PMEM_SLICE_HEADER_SIZE + 2;  // header and terminator

uint8_t checkByte(const uint8_t* header) {
    uint8_t check = 0;
    for (uint32_t i = 0; i < kCheck; ++i) check ^= header[i];
    // The final XOR makes a header of zero bytes fail: its computed check is 0x11, its stored one
    // 0.
    return check ^ 0x11;
}

// The header copy, field by field.
struct Fields {
    // Points into the logger's own header, so setters take effect there at once and several Fields
    // of one logger agree.
    uint8_t* h;
    uint32_t newest() const { return u32At(h + kNewest); }
    uint32_t oldest() const { return u32At(h + kOldest); }
    uint32_t count() const { return u32At(h + kCount); }
    uint32_t write() const { return u32At(h + kWrite); }
    bool open() const { return h[kOpen] != 0; }
    void setNewest(uint32_t v) { putU32(h + kNewest, v); }
    void setOldest(uint32_t v) { putU32(h + kOldest, v); }
    void setCount(uint32_t v) { putU32(h + kCount, v); }
    void setWrite(uint32_t v) { putU32(h + kWrite, v); }
    void setOpen(bool v) { h[kOpen] = v ? 1 : 0; }
    // Leaves newest, oldest and write equal. The count of 0 is what tells this state from a full
    // ring, where write also meets oldest.
    void empty(uint32_t start) {
        setNewest(start);
        setOldest(start);
        setWrite(start);
        setCount(0);
        setOpen(false);
    }
};

uint64_t areaEnd(const PMemLogger* l) { return uint64_t{l->areaStart} + l->areaSize; }

bool inArea(const PMemLogger* l, uint32_t address) {
    return address >= l->areaStart && address < areaEnd(l);
}

// One subtraction of the area size, as the device does; an item never exceeds the area.
uint32_t advance(const PMemLogger* l, uint32_t address, uint32_t n) {
    // Summed in 64 bits because an area near the top of the address range would overflow 32. In an
    // area from 100 to 199, 195 plus 12 gives 207 and wraps to 107.
    uint64_t next = uint64_t{address} + n;
    if (next >= areaEnd(l)) next -= l->areaSize;
    return static_cast<uint32_t>(next);
}

// A stored address without its base, when that lies in the area; else as stored.
uint32_t unbase(const PMemLogger* l, uint32_t stored) {
    // A stored address below the base wraps to a large number, which the area test then normally
    // turns down.
    const uint32_t translated = stored - l->addressBase;
    return inArea(l, translated) ? translated : stored;
}

// Reads or writes an item that may cross the area end.
int ringRead(const PMemLogger* l, uint32_t address, void* buffer, uint32_t length) {
    if (l->areaSize < length) return PMEM_ERR_NO_SPACE;
    if (!inArea(l, address)) return PMEM_ERR_POSITION;
    // In an area from 100 to 199, 12 bytes at 195 become 5 bytes there and 7 from 100 on. The
    // length check above ensures that one wrap is enough.
    const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(length, areaEnd(l) - address));
    int result = PMem_Read(buffer, address, first);
    if (result == PMEM_OK && first < length)
        result = PMem_Read(static_cast<uint8_t*>(buffer) + first, l->areaStart, length - first);
    return result;
}

int ringWrite(const PMemLogger* l, uint32_t address, const void* buffer, uint32_t length) {
    if (l->areaSize < length) return PMEM_ERR_NO_SPACE;
    if (!inArea(l, address)) return PMEM_ERR_POSITION;
    const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(length, areaEnd(l) - address));
    int result = PMem_Write(address, buffer, first);
    if (result == PMEM_OK && first < length)
        result =
            PMem_Write(l->areaStart, static_cast<const uint8_t*>(buffer) + first, length - first);
    return result;
}

int readLength(const PMemLogger* l, uint32_t address, uint16_t& length) {
    uint8_t bytes[2];
    const int result = ringRead(l, address, bytes, 2);
    if (result == PMEM_OK) length = u16At(bytes);
    return result;
}

// The header goes to memory with its addresses based again, as the device keeps them.
int writeHeader(PMemLogger* l) {
    Fields f{l->header};
    uint8_t stored[PMEM_LOGGER_HEADER_SIZE];
    // Only this temporary copy gets the based addresses; the logger's own header keeps plain ones.
    // The check byte is computed over the based form, which is also the form PMemLogger_Initialize
    // checks.
    std::memcpy(stored, l->header, sizeof stored);
    putU32(stored + kNewest, f.newest() + l->addressBase);
    putU32(stored + kOldest, f.oldest() + l->addressBase);
    putU32(stored + kWrite, f.write() + l->addressBase);
    stored[kCheck] = checkByte(stored);
    l->header[kCheck] = stored[kCheck];
    return PMem_Write(l->headerAddress, stored, sizeof stored);
}

uint32_t freeSpace(const PMemLogger* l) {
    Fields f{l->header};
    // With the oldest slice ahead of the write address this is the gap between them. Otherwise the
    // subtraction wraps and the area size corrects it: area size 100, oldest at 20, write at 90
    // gives 30. Equal addresses give 0, so callers must handle an empty ring themselves.
    uint32_t space = f.oldest() - f.write();
    if (f.oldest() < f.write()) space += l->areaSize;
    return space;
}

int readSliceHeader(const PMemLogger* l, uint32_t slice, uint8_t* bytes) {
    if (l->areaSize < PMEM_SLICE_HEADER_SIZE) return PMEM_ERR_NO_SPACE;
    return ringRead(l, slice, bytes, PMEM_SLICE_HEADER_SIZE);
}

int dropOldest(PMemLogger* l, uint32_t& space) {
    Fields f{l->header};
    uint8_t slice[PMEM_SLICE_HEADER_SIZE];
    const int result = readSliceHeader(l, f.oldest(), slice);
    if (result != PMEM_OK) return result;
    // Only the header copy moves on; the slice's bytes stay until overwritten. The next slice's
    // back link still names the dropped one, so walks towards older slices stop at the oldest
    // address and not at a link.
    f.setOldest(unbase(l, u32At(slice + kNext)));
    f.setCount(f.count() - 1);
    space = freeSpace(l);
    return PMEM_OK;
}

// Ring order from `from`: how far `address` lies after it.
uint32_t ringDistance(const PMemLogger* l, uint32_t from, uint32_t address) {
    return address >= from ? address - from : address + l->areaSize - from;
}

// The ring bytes from a slice to its end: the whole area when the two are equal (a ring filled
// by one slice), or when either lies outside the area.
uint32_t sliceSpan(const PMemLogger* l, uint32_t slice, uint32_t end) {
    if (slice == end || !inArea(l, slice) || !inArea(l, end)) return l->areaSize;
    return ringDistance(l, slice, end);
}

bool validLogger(const PMemLogger* l) { return l && l->header; }

// The bytes of the current record from `offset` on, as one or two pieces of the ring.
template <typename Access, typename Buffer>
int accessRecord(const PMemDataIterator* it, Buffer buffer, uint16_t size, uint16_t offset,
                 Access access) {
    if (!it || !validLogger(it->logger) || !buffer) return PMEM_ERR_ARGUMENT;
    if (it->size == 0 || offset >= it->size) return PMEM_ERR_POSITION;
    // A request beyond the record's end is shortened without notice: 4 bytes at offset 8 of a
    // 10-byte record transfer 2 and still return PMEM_OK.
    const uint32_t n = std::min<uint32_t>(size, it->size - offset);
    if (n == 0) return PMEM_ERR_ARGUMENT;
    if (n > it->logger->areaSize) return PMEM_ERR_NO_SPACE;
    // The extra 2 steps over the record's length field.
    const uint32_t at = advance(it->logger, it->recordAddress, uint32_t{offset} + 2);
    return access(it->logger, at, buffer, n);
}

}  // namespace

extern "C" {

// These getters read the header copy, so they include pushes not yet flushed. They do not check
// their argument: logger and its header must be non-null.
uint32_t PMemLogger_Newest(const PMemLogger* logger) { return Fields{logger->header}.newest(); }
uint32_t PMemLogger_Oldest(const PMemLogger* logger) { return Fields{logger->header}.oldest(); }
uint32_t PMemLogger_Count(const PMemLogger* logger) { return Fields{logger->header}.count(); }
uint32_t PMemLogger_WriteAddress(const PMemLogger* logger) {
    return Fields{logger->header}.write();
}
uint8_t PMemLogger_IsOpen(const PMemLogger* logger) { return Fields{logger->header}.open(); }

int PMemLogger_Initialize(PMemLogger* logger) {
    if (!validLogger(logger)) return PMEM_ERR_ARGUMENT;
    int result = PMem_Read(logger->header, logger->headerAddress, PMEM_LOGGER_HEADER_SIZE);
    if (result == PMEM_OK) {
        // The check has to come before the addresses are translated below, since it covers them as
        // stored. They are translated even when it fails, and the error is still returned.
        if (checkByte(logger->header) != logger->header[kCheck]) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s checks= %x",
                         "PMemLogger_Initialize", logger->header[kCheck]);
            result = PMEM_ERR_CHECKSUM;
        }
        Fields f{logger->header};
        f.setNewest(unbase(logger, f.newest()));
        f.setOldest(unbase(logger, f.oldest()));
        f.setWrite(unbase(logger, f.write()));
    }
    if (result != PMEM_OK)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s, %d", "PMemLogger_Initialize", 111);
    return result;
}

int PMemLogger_Reset(PMemLogger* logger) {
    if (!validLogger(logger)) return PMEM_ERR_ARGUMENT;
    // Slices in the ring are not erased; the emptied header just no longer leads to them.
    Fields{logger->header}.empty(logger->areaStart);
    return writeHeader(logger);
}

int PMemLogger_OpenNewSlice(PMemLogger* logger) {
    if (!validLogger(logger)) return PMEM_ERR_ARGUMENT;
    Fields f{logger->header};
    if (f.open()) return PMEM_ERR_STATE;

    uint32_t space = 0;
    if (f.count() == 0) {
        f.empty(logger->areaStart);
    } else {
        space = freeSpace(logger);
    }
    // Gives up the oldest slices until a header and terminator fit or only the newest slice is
    // left. If that one still leaves too little room, the ring is emptied and the new slice
    // becomes the first.
    while (space < kOpenSliceSize && f.oldest() != f.newest()) {
        const int result = dropOldest(logger, space);
        if (result == PMEM_ERR_NO_SPACE) break;
        if (result != PMEM_OK) return result;
    }
    if (space < kOpenSliceSize) f.empty(logger->areaStart);  // not even one slice fits: start over

    if (logger->areaSize < kOpenSliceSize) return PMEM_ERR_NO_SPACE;
    const uint32_t at = f.write();
    uint8_t slice[kOpenSliceSize] = {};
    std::memcpy(slice + kTag, kTagBytes, sizeof kTagBytes);
    // The next link names the slice itself until a successor exists, so the end of the newest
    // slice is taken from the write address instead. In an empty ring the back link names the
    // slice itself too.
    putU32(slice + kNext, at + logger->addressBase);
    putU32(slice + kPrev, f.newest() + logger->addressBase);
    int result = ringWrite(logger, at, slice, kOpenSliceSize);
    if (result != PMEM_OK) return result;

    // The new slice is already in the ring when its predecessor is linked to it, and the logger
    // header goes out last, so an error return before that leaves the stored header as it was.
    if (f.count() > 0) {
        uint8_t newest[PMEM_SLICE_HEADER_SIZE];
        result = readSliceHeader(logger, f.newest(), newest);
        if (result != PMEM_OK) return result;
        putU32(newest + kNext, at + logger->addressBase);
        result = ringWrite(logger, f.newest(), newest, PMEM_SLICE_HEADER_SIZE);
        if (result != PMEM_OK) return result;
    }

    f.setNewest(at);
    // Write points at the terminator, not behind it, so the first record's length replaces it.
    f.setWrite(advance(logger, at, PMEM_SLICE_HEADER_SIZE));
    f.setOpen(true);
    f.setCount(f.count() + 1);
    return writeHeader(logger);
}

int PMemLogger_CloseNewSlice(PMemLogger* logger) {
    if (!validLogger(logger)) return PMEM_ERR_ARGUMENT;
    Fields f{logger->header};
    if (!f.open()) return PMEM_ERR_STATE;
    f.setOpen(false);
    // Steps over the terminator, which stays as the slice's end mark; the next slice starts right
    // behind it.
    f.setWrite(advance(logger, f.write(), 2));
    return writeHeader(logger);
}

int PMemLogger_Flush(PMemLogger* logger) {
    if (!validLogger(logger)) return PMEM_ERR_ARGUMENT;
    if (!Fields{logger->header}.open()) return PMEM_ERR_STATE;
    // Pushes change only the header copy, so without this call the stored write address lags
    // behind until the slice is closed.
    const int result = writeHeader(logger);
    return result != PMEM_OK ? result : PMem_Flush();
}

int PMemLogger_PopFront(PMemLogger* logger) {
    if (!validLogger(logger)) return PMEM_ERR_ARGUMENT;
    Fields f{logger->header};
    if (f.open()) return PMEM_ERR_STATE;
    if (f.count() == 0) return PMEM_ERR_POSITION;
    uint8_t slice[PMEM_SLICE_HEADER_SIZE];
    const int result = readSliceHeader(logger, f.newest(), slice);
    if (result != PMEM_OK) return result;
    // The popped slice's start becomes the write address. It is also where the slice before it
    // ends, so that slice's next link still gives the right end.
    f.setWrite(f.newest());
    f.setNewest(unbase(logger, u32At(slice + kPrev)));
    f.setCount(f.count() - 1);
    return writeHeader(logger);
}

int PMemLogger_PushFront(PMemLogger* logger, const void* data, uint16_t length) {
    return PMemLogger_PushFront2(logger, data, length, nullptr, 0);
}

int PMemLogger_PushFront2(PMemLogger* logger, const void* data, uint16_t length, const void* data2,
                          uint16_t length2) {
    if (!validLogger(logger)) return PMEM_ERR_ARGUMENT;
    // Both parts go behind one u16 length: a sum that does not fit would store a short length
    // and leave the rest of the bytes to be read as further records.
    if (length == 0 || uint32_t{length} + length2 > 0xFFFF) return PMEM_ERR_ARGUMENT;
    Fields f{logger->header};
    if (!f.open()) return PMEM_ERR_STATE;

    const uint16_t total = static_cast<uint16_t>(length + length2);
    // A 10-byte record needs 14 bytes but moves the write address by only 12, onto the new
    // terminator. The 2 bytes held back keep write from meeting oldest while a slice is open; they
    // can meet only once it is closed.
    const uint32_t needed = uint32_t{total} + 4;  // length, bytes, the next terminator
    uint32_t space = freeSpace(logger);
    // The newest slice, the one being filled, is never dropped. Older slices dropped here stay
    // dropped in the header copy even if the push then fails.
    while (space < needed && f.oldest() != f.newest()) {
        const int result = dropOldest(logger, space);
        if (result != PMEM_OK) return result;
    }
    if (space < needed) return PMEM_ERR_NO_SPACE;

    const uint32_t entry = f.write();
    int result = PMEM_OK;
    uint32_t at = entry;
    uint8_t bytes[2];
    putU16(bytes, total);
    result = ringWrite(logger, at, bytes, 2);
    at = advance(logger, at, 2);
    const void* parts[2] = {data, data2};
    const uint16_t lengths[2] = {length, length2};
    for (int i = 0; i < 2 && result == PMEM_OK; ++i) {
        if (lengths[i] == 0) continue;
        if (logger->areaSize < lengths[i]) {
            result = PMEM_ERR_NO_SPACE;
        } else if (parts[i]) {
            // A null part with a length reserves its bytes: the ring keeps what it held there, and
            // PMemDataIterator_Write can fill them in later.
            result = ringWrite(logger, at, parts[i], lengths[i]);
        }
        at = advance(logger, at, lengths[i]);
    }
    if (result == PMEM_OK) {
        putU16(bytes, 0);
        result = ringWrite(logger, at, bytes, 2);
    }
    // After a failure the write address stays at the record's start, so the next push begins there
    // again.
    f.setWrite(result == PMEM_OK ? at : entry);
    return result;
}

int PMemLogger_Subscribe(PMemLogger*, void*) { return PMEM_OK; }
int PMemLogger_Unsubscribe(PMemLogger*, void*) { return PMEM_OK; }

int PMemLogger_Front(PMemLogger* logger, PMemSliceIterator* it) {
    if (!validLogger(logger) || !it) return PMEM_ERR_ARGUMENT;
    Fields f{logger->header};
    it->logger = logger;
    // Walks from the newest slice to the oldest along the back links; PMemLogger_Back goes the
    // other way along the next links.
    it->current = f.newest();
    it->end = f.oldest();
    it->direction = 0;
    it->atEnd = f.count() == 0;
    it->visited = 1;
    it->walked = 0;
    return it->atEnd ? PMEM_ERR_POSITION : PMEM_OK;
}

int PMemLogger_Back(PMemLogger* logger, PMemSliceIterator* it) {
    if (!validLogger(logger) || !it) return PMEM_ERR_ARGUMENT;
    Fields f{logger->header};
    it->logger = logger;
    it->visited = 1;
    it->walked = 0;
    // While a slice is open, the walk is refused unless that slice is the only one, as a push may
    // drop the oldest at any time.
    if (f.count() == 0 || (f.open() && f.oldest() != f.newest())) {
        it->atEnd = 1;
        return PMEM_ERR_POSITION;
    }
    it->current = f.oldest();
    it->end = f.newest();
    it->direction = 1;
    it->atEnd = 0;
    return PMEM_OK;
}

int PMemLogger_Mark(PMemLogger* logger, PMemDataIterator* it) {
    if (!validLogger(logger) || !it) return PMEM_ERR_ARGUMENT;
    Fields f{logger->header};
    it->logger = logger;
    // Remembers where the next record will go. Size stays 0, so reads fail until that record has
    // been pushed and PMemDataIterator_Reset has picked up its length. The end address is the
    // record's own start, so Next does not go beyond it.
    it->recordAddress = f.write();
    it->size = 0;
    it->sliceAddress = f.newest();
    it->endAddress = f.write();
    it->walked = 0;
    return PMEM_OK;
}

int PMemSliceIterator_Next(PMemSliceIterator* it) {
    if (!it || !validLogger(it->logger)) return PMEM_ERR_ARGUMENT;
    if (it->atEnd) return PMEM_ERR_POSITION;
    const PMemLogger* l = it->logger;
    if (it->current == it->end || Fields{l->header}.open()) {
        it->atEnd = 1;
        return PMEM_ERR_POSITION;
    }
    // Zeroed because the links are decoded below before the read's result is examined.
    uint8_t slice[PMEM_SLICE_HEADER_SIZE] = {};
    int result = readSliceHeader(l, it->current, slice);
    const uint32_t next = unbase(l, u32At(slice + kNext));
    const Fields f{l->header};
    // The newest slice ends at the write address, any other at its next link. In an area of 100
    // bytes, slices of 40, 30 and 30 just fit; one more step would exceed the area and end the
    // walk.
    const uint32_t span = sliceSpan(l, it->current, it->current == f.newest() ? f.write() : next);
    // More slices, or more bytes, than the ring can hold: the links loop.
    if (result == PMEM_OK && (it->visited >= l->areaSize / PMEM_SLICE_HEADER_SIZE ||
                              uint64_t{it->walked} + span > l->areaSize))
        result = PMEM_ERR_POSITION;
    if (result != PMEM_OK) {
        it->atEnd = 1;
        return result;
    }
    it->current = it->direction ? next : unbase(l, u32At(slice + kPrev));
    ++it->visited;
    it->walked += span;
    return PMEM_OK;
}

int PMemSliceIterator_Begin(const PMemSliceIterator* it, PMemDataIterator* data) {
    if (!it || !data || !validLogger(it->logger)) return PMEM_ERR_ARGUMENT;
    const PMemLogger* l = it->logger;
    Fields f{l->header};
    data->logger = it->logger;
    data->recordAddress = advance(l, it->current, PMEM_SLICE_HEADER_SIZE);
    // Set to 0 before anything can fail, so an iterator left by an error refuses reads and Next.
    data->size = 0;
    data->sliceAddress = it->current;
    data->endAddress = it->current;
    data->walked = 0;
    const bool newest = it->current == f.newest();
    if (f.open() && !newest) return PMEM_ERR_STATE;

    uint16_t size = 0;
    int result = readLength(l, data->recordAddress, size);
    if (result != PMEM_OK) return result;
    if (newest) {
        data->endAddress = f.write();
    } else {
        uint8_t slice[PMEM_SLICE_HEADER_SIZE];
        result = readSliceHeader(l, it->current, slice);
        if (result != PMEM_OK) return result;
        data->endAddress = unbase(l, u32At(slice + kNext));
    }
    // An empty slice gives size 0 with PMEM_OK, so callers must look at the size as well as the
    // result.
    data->size = size;
    return PMEM_OK;
}

int PMemDataIterator_Next(PMemDataIterator* it) {
    if (!it || !validLogger(it->logger)) return PMEM_ERR_ARGUMENT;
    if (it->size == 0) return PMEM_ERR_POSITION;
    const PMemLogger* l = it->logger;
    const uint32_t step = uint32_t{it->size} + 2;
    const uint32_t candidate = advance(l, it->recordAddress, step);

    // Ring distances alone would miss a damaged length that carries the step past the end, round
    // the ring and back between start and end; the running total in walked catches it. A step
    // larger than the area can also leave the candidate outside it.
    bool valid = inArea(l, candidate) && inArea(l, it->sliceAddress) && inArea(l, it->endAddress) &&
                 uint64_t{it->walked} + step <= sliceSpan(l, it->sliceAddress, it->endAddress);
    if (valid) {
        // Equal addresses mean that one slice fills the whole ring, where only a return to its
        // start marks the end.
        if (it->sliceAddress == it->endAddress) {
            valid = candidate != it->sliceAddress;
        } else {
            const uint32_t at = ringDistance(l, it->sliceAddress, candidate);
            valid = at > 0 && at < ringDistance(l, it->sliceAddress, it->endAddress);
        }
    }
    if (!valid) {
        it->size = 0;
        return PMEM_ERR_POSITION;
    }
    uint16_t size = 0;
    const int result = readLength(l, candidate, size);
    if (result != PMEM_OK) {
        it->size = 0;
        return result;
    }
    it->recordAddress = candidate;
    it->walked += step;
    // A closed slice ends here with size 0 and PMEM_OK, on its terminator. In an open one the
    // terminator lies at the end address itself, so the walk ends above with PMEM_ERR_POSITION.
    it->size = size;
    return PMEM_OK;
}

// Does not go back to the first record: it rereads the length at the current address, which Next
// leaves unchanged when it fails.
int PMemDataIterator_Reset(PMemDataIterator* it) {
    if (!it || !validLogger(it->logger)) return PMEM_ERR_ARGUMENT;
    uint16_t size = 0;
    const int result = readLength(it->logger, it->recordAddress, size);
    it->size = result == PMEM_OK ? size : 0;
    return result;
}

int PMemDataIterator_Read(const PMemDataIterator* it, void* buffer, uint16_t size,
                          uint16_t offset) {
    return accessRecord(it, buffer, size, offset, ringRead);
}

int PMemDataIterator_Write(const PMemDataIterator* it, const void* source, uint16_t size,
                           uint16_t offset) {
    return accessRecord(it, source, size, offset, ringWrite);
}

uint8_t lrcChkSizeSum(const uint8_t* data, uint8_t size) {
    // The size is part of the sum: the two bytes 0x01 and 0x02 give 2 ^ 1 ^ 2 = 1, and no data
    // gives 0.
    uint8_t sum = size;
    for (uint8_t i = 0; i < size; ++i) sum ^= data[i];
    return sum;
}

}  // extern "C"
