#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Task {
namespace NSP {

// The data of every split-write request: where its records lie in the stream, whether they
// are the last, whether nothing was acknowledged yet, the stream header, then whole records.
struct NspStreamWriteRequest {
    static constexpr std::uint32_t kSize = 1024;
    static constexpr std::uint32_t kOverhead = 14;
    static constexpr std::uint32_t kMaxRecords = kSize - kOverhead;

    std::uint32_t position = 0;
    std::uint8_t final = 0;
    std::uint8_t first = 0;
    std::uint8_t header[8] = {};
    std::uint8_t records[kMaxRecords] = {};

    // Lays the block out as it goes on the wire (kSize bytes, little-endian).
    void writeTo(std::uint8_t* out) const;
};

// The most answer data a chain of answers may collect; a device that keeps answering past it
// is taken to be broken.
constexpr std::size_t kMaxChainData = 16u * 1024u * 1024u;
// The most answers a chain may take: twice the answers of full packets that carry
// kMaxChainData, so a device that sends its chain a byte at a time still ends.
constexpr std::size_t kMaxChainAnswers = 2 * (kMaxChainData / 1024);

// The size of the KBEM record at `record`, header included; 0 when its header does not lie
// within the `available` bytes. 64 bits: a 32-bit length plus its header does not wrap.
std::uint64_t getChunkSize(const unsigned char* record, std::size_t available);

// Whether the data opens with an 8-byte KBEM stream header.
bool hasStreamHeader(const std::uint8_t* data, std::uint32_t length);

// Chooses the whole records of the next split-write packet, starting at the acknowledged
// offset (moved past the stream header on the first call). Sets `recordsLength` and, for the
// last packet, the request's final flag. False, with an ERROR line, when a record does not fit
// a packet of `capacity` record bytes or runs past the end of the data.
bool nextNspPacket(NspStreamWriteRequest& request, std::uint32_t& recordsLength,
                   std::uint32_t& ackOffset, std::uint32_t capacity, std::uint32_t total,
                   const std::uint8_t* data);

// The records of the next KFL path packet from `ackOffset`. A packet ends at the first record
// that reaches `capacity` bytes past the offset (taken when it ends exactly there), and a
// packet that is not the last moves `position` to the end of its records minus 8. False, with
// an ERROR line, when the first record alone is too long or a record runs past the data.
bool nextPathChunk(const std::uint8_t* data, std::uint32_t total, std::uint32_t ackOffset,
                   std::uint32_t capacity, std::uint32_t& recordsLength, bool& final,
                   std::uint32_t& position);

// Appends an answer's payload to a chain and counts the answer in `answers`, unless that would
// take it past kMaxChainData or kMaxChainAnswers; false (with an ERROR line naming `who`)
// then, and nothing is appended.
bool appendToChain(std::vector<std::uint8_t>& chain, std::size_t& answers,
                   const std::uint8_t* bytes, std::size_t count, const char* who);

}  // namespace NSP
}  // namespace Task
