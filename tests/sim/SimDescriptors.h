#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SimPathProvider.h"

namespace lattice::peer {

// The watch's descriptor sets under /DataFormat/Descriptors (SimDescriptors.json): GET with
// DescriptorId and offset answers the set's KBEM bytes from the offset in parts, 100 while
// more follow. Controls for tests: /SimDescriptors/Reads (the transfers started, that is the
// GETs at offset 0) and /SimDescriptors/Broken (PUT broken 1: every set is served in a form
// the codec refuses; 0: as it should be). Lives on the device context.
class SimDescriptors final : public SimPathProvider {
public:
    // Bytes of one answer part, below what a serial frame carries.
    static constexpr std::uint32_t kPartSize = 448;

    struct Descriptor {
        std::uint16_t id;
        std::vector<std::string> lines;
    };

    // A KBEM message of descriptor chunks (chunk id 0: the descriptor's id, then its lines,
    // each ended by a line feed unless endLines is false), written with the codec's own
    // builder. Version 1.2 by default: the codec encodes JSON along its "+" array paths only in
    // that form.
    static std::vector<std::uint8_t> message(const std::vector<Descriptor>& descriptors,
                                             const char* version = "0102", bool endLines = true);

    // The KBEM message of a set ("MOVE", "MOVE_HEADERS"); empty for another id. The
    // simulator's logbook encodes its moves with these.
    static std::vector<std::uint8_t> descriptorSet(const std::string& id);
    // A set whose descriptor text the codec refuses.
    static std::vector<std::uint8_t> brokenSet();

    SimDescriptors();

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;

private:
    enum Resource : std::size_t {
        DESCRIPTORS,
        READS,
        BROKEN,
        RESOURCE_COUNT,
    };

    void readPart(Request& request, const ParameterList& parameters);

    std::uint32_t mReads = 0;
    bool mBroken = false;
    std::vector<std::uint8_t> mPart;
    std::uint32_t mAnswer32 = 0;
};

}  // namespace lattice::peer
