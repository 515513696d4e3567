/*
 * Cuts a stream of id-and-length records into packets of whole records and gathers multi-packet
 * answers under fixed limits. nextNspPacket and nextPathChunk walk forward from the acknowledged
 * offset, measuring records with getChunkSize, and hand back a length without copying any records.
 * They do not step past the chosen records, so calling again with the same offset chooses the same
 * ones. All state lives in the caller's arguments.
 */
#include "legacy/device/nsp/NspStreamFraming.h"

#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/base/NspData.h"

namespace Task {
namespace NSP {

void NspStreamWriteRequest::writeTo(std::uint8_t* out) const {
    NspData::put32(out, position);
    out[4] = final;
    out[5] = first;
    std::memcpy(out + 6, header, sizeof header);
    std::memcpy(out + kOverhead, records, sizeof records);
}

std::uint64_t getChunkSize(const unsigned char* record, std::size_t available) {
    if (available < 2) return 0;
    // A one-byte id, or 0xFF and a two-byte id; then a one-byte length, or 0xFF and a
    // four-byte length.
    const std::size_t lengthAt = record[0] == 0xFF ? 3 : 1;
    if (available <= lengthAt) return 0;
    // A one-byte id with a length of 20 gives 1 + 1 + 20 = 22; with a long-form length of 300 it
    // gives 1 + 5 + 300 = 306.
    if (record[lengthAt] != 0xFF) return lengthAt + 1 + std::uint64_t{record[lengthAt]};
    if (available < lengthAt + 5) return 0;
    return lengthAt + 5 + std::uint64_t{NspData::get32(record + lengthAt + 1)};
}

bool hasStreamHeader(const std::uint8_t* data, std::uint32_t length) {
    return data && length >= 8 && std::memcmp(data, "KBEM", 4) == 0;
}

namespace {

// The size of the record at `offset` when it lies wholly within the data, else 0 with an
// ERROR line.
std::uint64_t wholeRecordAt(const std::uint8_t* data, std::uint32_t total, std::uint32_t offset,
                            const char* who) {
    // The offset must lie below the total, or the subtraction would wrap.
    const std::uint64_t size = getChunkSize(data + offset, total - offset);
    if (size == 0 || offset + size > total) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s: record at offset %u runs past the end of the data (%u bytes)", who,
                     static_cast<unsigned>(offset), static_cast<unsigned>(total));
        return 0;
    }
    return size;
}

void logTooLong(std::uint64_t size, std::uint32_t capacity) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "nextNspPacket: size of chunk bigger than packet max data length (%d -- %d)",
                 static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size),
                 static_cast<int>(capacity));
}

}  // namespace

bool nextNspPacket(NspStreamWriteRequest& request, std::uint32_t& recordsLength,
                   std::uint32_t& ackOffset, std::uint32_t capacity, std::uint32_t total,
                   const std::uint8_t* data) {
    recordsLength = 0;
    if (ackOffset == 0 && hasStreamHeader(data, total)) {
        // The header is copied once and stays in the request for later packets; moving the offset
        // to 8 keeps it from being parsed as a record.
        std::memcpy(request.header, data, sizeof request.header);
        ackOffset = 8;
    }
    if (ackOffset >= total) {
        request.final = 1;
        return true;
    }
    std::uint32_t at = ackOffset;
    while (at < total) {
        const std::uint64_t size = wholeRecordAt(data, total, at, "nextNspPacket");
        if (size == 0) return false;
        // An oversized record fails the call even when records before it would fit. Let through as
        // the first, it would give a packet of no records and the offset would never move.
        if (size > capacity) {
            logTooLong(size, capacity);
            return false;
        }
        // With capacity 1010 and records of 600, 300 and 200 bytes, the third would make 1100, so
        // 900 bytes go now.
        if (at - ackOffset + size > capacity) {
            recordsLength = at - ackOffset;
            return true;
        }
        at += static_cast<std::uint32_t>(size);
    }
    recordsLength = total - ackOffset;
    request.final = 1;
    return true;
}

bool nextPathChunk(const std::uint8_t* data, std::uint32_t total, std::uint32_t ackOffset,
                   std::uint32_t capacity, std::uint32_t& recordsLength, bool& final,
                   std::uint32_t& position) {
    recordsLength = 0;
    std::uint32_t at = ackOffset;
    while (at < total) {
        const std::uint64_t size = wholeRecordAt(data, total, at, "nextPathChunk");
        if (size == 0) return false;
        const std::uint64_t end = at + size;
        if (end - ackOffset >= capacity) {
            // From offset 0 with capacity 1000, records of 600 and 400 bytes both go, and position
            // becomes 992; with 600 and 500, only the first goes.
            if (end - ackOffset == capacity) at = static_cast<std::uint32_t>(end);
            if (at == ackOffset) {
                // A record longer than a whole packet would never leave.
                logTooLong(size, capacity);
                return false;
            }
            recordsLength = at - ackOffset;
            final = false;
            position = at - 8;
            return true;
        }
        at = static_cast<std::uint32_t>(end);
    }
    // After an exact fill that used up the data, the next call arrives here with nothing left and
    // makes an empty final packet.
    recordsLength = total > ackOffset ? total - ackOffset : 0;
    final = true;
    return true;
}

bool appendToChain(std::vector<std::uint8_t>& chain, std::size_t& answers,
                   const std::uint8_t* bytes, std::size_t count, const char* who) {
    // Empty answers count too, so a chain of them ends after 32768.
    if (answers >= kMaxChainAnswers) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s: more than %u answers, giving up", who,
                     static_cast<unsigned>(kMaxChainAnswers));
        return false;
    }
    if (count > kMaxChainData - chain.size()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s: answers exceed %u bytes, giving up", who,
                     static_cast<unsigned>(kMaxChainData));
        return false;
    }
    chain.insert(chain.end(), bytes, bytes + count);
    ++answers;
    return true;
}

}  // namespace NSP
}  // namespace Task
