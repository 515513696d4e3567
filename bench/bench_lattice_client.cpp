// The client's metadata: read back from a cache file against parsed from the metadata stream
// a device sends (the same records: the middleware's own data types and strings), and a
// device structure converted to JSON against the bare walk of the same structure.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "lattice/client/LtValueToJson.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/middleware/metadata/LtMetadata.h"
#include "lattice/middleware/protocol/MetadataStructureCodec.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/services/MetadataHelpers.h"
#include "lattice/middleware/services/RecordFields.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "lattice/middleware/value/Value.h"

namespace {

using namespace lattice;

struct Records {
    std::vector<LT_RES::DataTypeMetadata> types;
    std::vector<LT_RES::StringMetadata> strings;
};

// Collected once, on first use, and then shared, so both metadata benchmarks work on the same
// records.
const Records& records() {
    static const Records all = [] {
        Records r;
        const metadata::Header& header = *LtMetadata.getHeader();
        for (std::uint16_t index = 0; index < header.dataTypeCount; ++index) {
            std::uint16_t id = 0;
            const metadata::DataType* type = LtMetadata.getDataTypeByIndex(index, id);
            LT_RES::DataTypeMetadata record;
            // An index without a type, or a type that cannot be turned into a record, is left out,
            // so there may be fewer records than dataTypeCount.
            if (type != nullptr && services::MetadataHelpers::fillDataTypeMetadata(
                                       LtMetadata, id, *type, 64, 64, record)) {
                r.types.push_back(record);
            }
        }
        // The string area is a run of null-terminated texts, and a string's id is its offset. A
        // text of 3 characters at offset 0 puts the next one at 4. Empty strings are not recorded
        // but still move the offset on by 1, so the loop always advances.
        for (std::uint32_t offset = 0; offset < header.stringAreaLength;) {
            const char* text = LtMetadata.getString(static_cast<std::uint16_t>(offset));
            if (*text != '\0') {
                r.strings.push_back({static_cast<std::uint16_t>(offset), text});
            }
            offset += static_cast<std::uint32_t>(std::strlen(text)) + 1;
        }
        return r;
    }();
    return all;
}

// Each benchmark here reaches this before it encodes or decodes records, so any of them can run
// alone under a filter.
void installCodec() {
    IProtocol::getInstanceForInternalUse();
    protocol_v9::setMetadataStructureCodec(&protocol_v9::MetadataStructureCodec::processInstance());
}

// The records as one metadata stream: a count per section, then its records.
std::vector<std::uint8_t> streamBytes() {
    // One mebibyte of room to write into, cut down at the end to the bytes the serializer
    // produced.
    std::vector<std::uint8_t> bytes(1 << 20);
    protocol_v9::Serializer serializer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
    auto count = [&](std::uint16_t n) {
        serializer.serializeValue(Value(UINT16, Value::kLocalFlags, 0, &n), false);
    };
    // Turns a record into fields and encodes them as a structure described by the middleware's own
    // metadata. The structure reads through the accessor of fields, so fields must stay alive
    // until serializeValue returns.
    auto put = [&](std::uint16_t typeId, const auto& record) {
        auto fields = std::make_unique<services::RecordFields>();
        record.toFields(*fields);
        const AlienStructure structure(LtMetadata, fields->accessor(), typeId);
        serializer.serializeValue(Value(structure), true);
    };
    // Sections carry no tag, only their place in the order, so empty ones still need a zero count.
    // The stream is five empty sections, the data types, one more empty section and then the
    // strings.
    for (int section = 0; section < 5; ++section) count(0);
    count(static_cast<std::uint16_t>(records().types.size()));
    for (const auto& record : records().types) put(LT_RES::DATA_TYPE_METADATA, record);
    count(0);
    count(static_cast<std::uint16_t>(records().strings.size()));
    for (const auto& record : records().strings) put(LT_RES::STRING_METADATA, record);
    bytes.resize(serializer.getPosition());
    return bytes;
}

void BM_MetadataFromStream(benchmark::State& state) {
    installCodec();
    std::vector<std::uint8_t> stream = streamBytes();
    for (auto _ : state) {
        // A new container for each iteration, so nothing from the previous pass is reused. Its
        // construction and destruction are part of the measured time.
        ltclient::MetadataContainer container("BENCH1", "HASH");
        // In chunks of the size a device sends.
        const unsigned char* data = stream.data();
        unsigned long left = stream.size();
        while (left > 0) {
            unsigned long chunk = std::min<unsigned long>(left, 391);
            const unsigned char* start = data;
            // The call moves data past what it consumed. If it takes 380 of 391 bytes, the next
            // chunk starts at byte 380 and offers the remaining 11 again.
            container.deserializeFromBuffer(data, chunk);
            left -= static_cast<unsigned long>(data - start);
            // Without progress the same chunk would be offered for ever.
            if (data == start) break;
        }
        // Done once the whole stream is in, and inside the loop, so the time covers containers
        // with their types compiled and not only the parsing.
        container.doDataTypeCalculations();
        benchmark::DoNotOptimize(container.getCompiledDataTypeCount());
    }
    state.counters["bytes"] = static_cast<double>(stream.size());
}
BENCHMARK(BM_MetadataFromStream);

void BM_MetadataFromCacheFile(benchmark::State& state) {
    installCodec();
    ltclient::MetadataContainer source("BENCH1", "HASH");
    for (const auto& record : records().types) source.set(record);
    for (const auto& record : records().strings) source.set(record);
    // The file image is made once, outside the loop, so only loading is timed. Loading passes the
    // same serial, hash and version string that were used to save it.
    const std::vector<std::uint8_t> file = source.saveTo("4.1.0");
    for (auto _ : state) {
        ltclient::MetadataContainer container("BENCH1", "HASH");
        benchmark::DoNotOptimize(container.loadFrom(file, "4.1.0"));
    }
    state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_MetadataFromCacheFile);

// A data type record (type 43, a structure with an array of 64 properties), as a device answers
// /Meta/DataType.
struct EncodedRecord {
    // Encodes a made-up record and decodes it again, so value has the form of received data. The
    // codec has to be installed before the first step. The container gets the same records the
    // middleware holds, because the conversions look types and names up there.
    EncodedRecord() {
        installCodec();
        LT_RES::DataTypeMetadata record;
        record.id = 300;
        record.type = LT_RES::DATA_TYPE_STRUCTURE;
        record.hasProperties = true;
        record.propertyCount = 40;
        for (std::uint8_t i = 0; i < record.propertyCount; ++i) {
            // Type ids run from 1 to 12 and start over: property 0 gets 1, property 11 gets 12 and
            // property 12 gets 1 again. The last flag is set for even properties, so both cases
            // occur equally often among the 40.
            record.properties[i] = {i, static_cast<std::uint16_t>(i % 12 + 1), true, i % 2 == 0};
        }
        auto fields = std::make_unique<services::RecordFields>();
        record.toFields(*fields);
        const AlienStructure structure(LtMetadata, fields->accessor(), LT_RES::DATA_TYPE_METADATA);
        const std::uint32_t written = protocol_v9::Serializer().serializeValue(
            Value(structure), bytes, sizeof(bytes), true);
        std::uint32_t consumed = 0;
        // Only the written bytes are handed over, not the whole buffer.
        protocol_v9::Deserializer::deserializeValue(value, bytes, written, consumed);
        container = std::make_shared<ltclient::MetadataContainer>("BENCH1", "HASH");
        for (const auto& r : records().types) container->set(r);
        for (const auto& r : records().strings) container->set(r);
        container->doDataTypeCalculations();
    }
    // Kept beside value, so the encoded bytes last as long as what was decoded from them.
    alignas(16) std::uint8_t bytes[1024];
    Value value;
    std::shared_ptr<ltclient::MetadataContainer> container;
};

void BM_StructureToJson(benchmark::State& state) {
    EncodedRecord encoded;
    for (auto _ : state) {
        // A fresh map for each pass, so the time includes filling it and freeing it.
        std::unordered_map<std::string, ltjson::Json> out;
        benchmark::DoNotOptimize(ltclient::ltValueToJson(encoded.value, encoded.container, out));
    }
}
BENCHMARK(BM_StructureToJson);

// The baseline for BM_StructureToJson: the same value and container, but the properties go to a
// plain field visitor and no JSON is built. The difference between the two is roughly the cost of
// the JSON.
void BM_StructureWalkOnly(benchmark::State& state) {
    EncodedRecord encoded;
    auto fields = std::make_unique<services::RecordFields>();
    for (auto _ : state) {
        // The fields are allocated once and emptied before each walk, which keeps that allocation
        // out of the measurement.
        fields->clear();
        const UnknownStructure view = Value::ConversionHelper<UnknownStructure>::convertTo(encoded.value);
        benchmark::DoNotOptimize(view.deserialize(true, *encoded.container, fields->visitor()));
    }
}
BENCHMARK(BM_StructureWalkOnly);

}  // namespace

BENCHMARK_MAIN();
