#pragma once

#include <cstdint>

namespace qel {

// The built-in zone table: 417 zones, each with a standard offset and a daylight-saving rule.
// A zone's external name puts its country code first: FI_Helsinki.
class TimeZone {
public:
    using Id = std::uint16_t;
    static constexpr Id kCount = 417;  // also the id of a name not in the table
    static constexpr unsigned kNameBufferSize = 26;

    // Stored as the city immediately followed by the two-letter country code (HelsinkiFI).
    static const char* const cityWithId[kCount];
    static const std::int8_t offset_6p2[kCount];  // quarter hours
    static const std::int8_t dstRule[kCount];

    // The id whose external name equals the text byte for byte; kCount when none does.
    static Id parseNameToId(const char* name);

    // Standard offset plus daylight saving at the instant; 0 for an unknown id.
    static std::int32_t getOffset_s(Id id, std::int64_t utcSeconds);

    // The two-letter country code; empty for an unknown id.
    static const char* getShortName(Id id);

    // Writes the external name and a NUL (only the NUL for an unknown id) into a buffer of
    // kNameBufferSize bytes; nothing for a null buffer.
    static void idToString(Id id, char* buffer);
};

}  // namespace qel
