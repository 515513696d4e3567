// A device's metadata stream followed by a value of one of its types, converted to JSON.
// Input: u16 length of the stream part, the stream, then the value as the wire carries it.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "lattice/client/LtValueToJson.h"
#include "FuzzStructureCodec.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/value/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t streamLength = data[0] | (static_cast<std::size_t>(data[1]) << 8);
    if (streamLength > size - 2) {
        streamLength = size - 2;
    }
    auto container = std::make_shared<ltclient::MetadataContainer>("SER1", "H");
    const unsigned char* stream = data + 2;
    unsigned long remaining = streamLength;
    container->deserializeFromBuffer(stream, remaining);
    container->doDataTypeCalculations();

    // The value bytes at an aligned address, as a received frame keeps them.
    const std::size_t valueLength = size - 2 - streamLength;
    std::vector<std::uint64_t> aligned(valueLength / 8 + 1);
    auto* valueBytes = reinterpret_cast<std::uint8_t*>(aligned.data());
    std::copy(data + 2 + streamLength, data + size, valueBytes);
    lattice::Value value;
    std::uint32_t consumed = 0;
    if (lattice::protocol_v9::Deserializer::deserializeValue(
            value, valueBytes, static_cast<std::uint32_t>(valueLength), consumed)) {
        std::unordered_map<std::string, ltjson::Json> out;
        ltclient::ltValueToJson(value, container, out);
    }
    int found = 0;
    try {
        container->findEnumValueByName(0x0100, "run", found);
    } catch (const std::out_of_range&) {
    }
    return 0;
}
