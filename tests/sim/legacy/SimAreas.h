#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SimFraming.h"
#include "SimNspDevice.h"

namespace legacysim {

// One named binary data area of a third-generation watch: a region of its raw memory (the
// memory of message 11) as its area table lists it. An empty name leaves the entry without
// one.
struct SimArea {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::string checksum;
};

// The watch's area table and the requests around it: the table as KFL over the watch's own
// descriptors, encoded by our KBEM codec and served in pieces (11/33); the finalize of one
// area with its checksum text (11/24), which becomes the area's checksum; and the finalize of
// several areas with their digests (11/39).
class SimAreas {
public:
    // The continuation word of the first answer; each later answer's is one more.
    static constexpr std::uint32_t kFirstWord = 0x5EC70001;

    // The nine areas the driver knows, `size` bytes each, one after another from `base`.
    static std::vector<SimArea> namedAreas(std::uint32_t base = 0x100000,
                                           std::uint32_t size = 0x20000);
    // The descriptor lines of the table, to be part of the descriptors the watch serves.
    static std::vector<std::vector<std::string>> descriptorLines();
    // The table as KFL text; an area named in `checksumDevices` carries that ChecksumDevice
    // after its Checksum.
    static std::string tableKfl(const std::vector<SimArea>& areas,
                                const std::map<std::string, std::string>& checksumDevices = {});

    // Serves `areas` encoded with `descriptors` (a KBEM descriptor message) in `pieces`
    // answers. Each answer carries a continuation word of the watch's own choosing, which the
    // next request must repeat, and a flag on the last.
    void set(std::vector<SimArea> areas, Bytes descriptors, std::size_t pieces = 1);
    // Serves these bytes as the table instead, in `pieces` answers.
    void setTable(Bytes table, std::size_t pieces = 1);
    std::vector<SimArea> areas() const;
    Bytes table() const;

    // 11/39 answers that the area at `address` failed; without one, that all were finalized.
    void failFinalizeArray(std::optional<std::uint32_t> address);
    // The entries of each finalize of several areas (11/39) that came in, in order: the
    // announced ones, each its address and digest as upper-case hexadecimal text.
    using FinalizeEntries = std::vector<std::pair<std::uint32_t, std::string>>;
    std::vector<FinalizeEntries> finalizeArrays() const;
    // The named area's entry also carries ChecksumDevice with this text.
    void setChecksumDevice(const std::string& name, const std::string& text);

    // The request handlers of SimWatch; false for a request they do not take.
    bool tableRequest(const NspMessage& request, std::vector<NspMessage>& answers);
    bool finalize(const NspMessage& request, std::vector<NspMessage>& answers);
    bool finalizeArray(const NspMessage& request, std::vector<NspMessage>& answers);

private:
    void encode();

    mutable std::mutex mMutex;
    std::vector<SimArea> mAreas;
    Bytes mDescriptors;
    Bytes mTable;
    std::size_t mPieces = 1;
    std::uint32_t mExpectedWord = 0;
    std::optional<std::uint32_t> mFailedAddress;
    std::map<std::string, std::string> mChecksumDevices;
    std::vector<FinalizeEntries> mFinalizeArrays;
};

}  // namespace legacysim
