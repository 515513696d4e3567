#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The three-part version of legacy devices: software, hardware and bootstrap versions, the
// catalogue's version tests and the firmware comparisons all use this one value and ordering.
// 0.0.0 stands for an unknown version.
struct NspVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t patch = 0;

    NspVersion() = default;
    NspVersion(std::uint8_t majorNumber, std::uint8_t minorNumber, std::uint16_t patchNumber)
        : major(majorNumber), minor(minorNumber), patch(patchNumber) {}

    // Reads "a.b.c". Full stops separate and empty pieces are dropped; pieces after the third
    // are ignored. Each piece is an optional sign and decimal digits up to 65535; a minus
    // negates modulo 65536. major and minor keep the low 8 bits. The fields are stored as
    // each piece converts, so a failure leaves the earlier ones changed. Throws
    // boost::bad_lexical_cast on a malformed text.
    void fromString(const std::string& text);

    // "a.b.c".
    std::string toString() const;

    // The parts into those of the out-parameters given (a null one is left out).
    void toParts(int* majorOut, int* minorOut, int* patchOut) const {
        if (majorOut) *majorOut = major;
        if (minorOut) *minorOut = minor;
        if (patchOut) *patchOut = patch;
    }

    // The four bytes of the NSP packets: major, minor, patch little-endian.
    static constexpr std::size_t kWireSize = 4;
    void toBytes(std::uint8_t* out) const;
    static NspVersion fromBytes(const std::uint8_t* in);

    // major, minor and patch as one unsigned key that orders like the version.
    std::uint32_t key() const {
        return (std::uint32_t{major} << 24) | (std::uint32_t{minor} << 16) | patch;
    }

    // The catalogue's version test: "eq", "ne", "lt", "gt", "lte" or "gte" of this value
    // against `bound`; no value for any other word, which the caller decides about.
    std::optional<bool> satisfies(const std::string& op, const NspVersion& bound) const;
};

inline bool operator==(const NspVersion& a, const NspVersion& b) { return a.key() == b.key(); }
inline bool operator!=(const NspVersion& a, const NspVersion& b) { return a.key() != b.key(); }
inline bool operator<(const NspVersion& a, const NspVersion& b) { return a.key() < b.key(); }
inline bool operator>(const NspVersion& a, const NspVersion& b) { return a.key() > b.key(); }
inline bool operator<=(const NspVersion& a, const NspVersion& b) { return a.key() <= b.key(); }
inline bool operator>=(const NspVersion& a, const NspVersion& b) { return a.key() >= b.key(); }

// Device identity records embed the value in its wire layout.
static_assert(sizeof(NspVersion) == NspVersion::kWireSize, "NspVersion is four bytes");
