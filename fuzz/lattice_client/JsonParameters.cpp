// A request's JSON parameters converted into a device's parameter values by its metadata, and
// every converted value encoded as the request would carry it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "lattice/client/JsonToLtValues.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/protocol/MetadataStructureCodec.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/value/ParameterList.h"

namespace {

namespace LT_RES = lattice::LT_RES;

// Ids run on from 0x100, so kModeName is 0x101 and kSamples 0x105. Scalar records use their 8-bit
// value type as id, at most 0xFF, so the two ranges can't collide.
enum : std::uint16_t { kMode = 0x100, kModeName, kSample, kSampleName, kCounts, kSamples };

// Starts a record with id and kind only. Callers fill in the optional parts, and each value they
// add goes with its has... flag.
LT_RES::DataTypeMetadata type(std::uint16_t id, std::uint8_t kind) {
    LT_RES::DataTypeMetadata record;
    record.id = id;
    record.type = kind;
    return record;
}

// The value type doubles as the record's id, which lets other records name a scalar directly, as
// Mode does with lattice::UINT8 for its base.
LT_RES::DataTypeMetadata scalar(std::uint8_t valueType) {
    LT_RES::DataTypeMetadata record = type(valueType, LT_RES::DATA_TYPE_SCALAR);
    record.hasScalarType = true;
    record.scalarType = valueType;
    return record;
}

// A named type holds no layout of its own: nameId points into the string table and target is the
// id of the type it stands for.
LT_RES::DataTypeMetadata named(std::uint16_t id, std::uint16_t nameId, std::uint16_t target) {
    LT_RES::DataTypeMetadata record = type(id, LT_RES::DATA_TYPE_NAMED);
    record.hasNameId = true;
    record.nameId = nameId;
    record.hasBaseTypeId = true;
    record.baseTypeId = target;
    return record;
}

// Mode (enumeration idle/run over UINT8), Sample {t UINT32, label STRING optional, mode Mode,
// counts INT16[], samples Sample[] optional}, each reached through a named type.
std::shared_ptr<ltclient::MetadataContainer> makeContainer() {
    auto container = std::make_shared<ltclient::MetadataContainer>("SER1", "H");
    // The position in this array is the string id used by the records below, so entries can't be
    // moved without changing those numbers. Position 0 only fills the slot; the loop registers ids
    // 1 to 9.
    const char* names[] = {"",  "Mode",  "idle", "run",    "Sample",
                           "t", "label", "mode", "counts", "samples"};
    for (std::uint16_t id = 1; id < sizeof(names) / sizeof(names[0]); ++id) {
        LT_RES::StringMetadata text;
        text.id = id;
        text.name = names[id];
        container->set(text);
    }
    // Counts through the value types from BOOL to STRING, registering one scalar record for each
    // number in between.
    for (std::uint8_t value = lattice::BOOL; value <= lattice::STRING; ++value) {
        container->set(scalar(value));
    }
    LT_RES::DataTypeMetadata mode = type(kMode, LT_RES::DATA_TYPE_ENUMERATION);
    mode.hasBaseTypeId = true;
    mode.baseTypeId = lattice::UINT8;
    mode.hasItems = true;
    mode.itemCount = 2;
    // An item pairs a string id with its value: 2 is "idle" with value 0, and 3 is "run" with
    // value 1. itemCount has to match the items filled in.
    mode.items[0] = {2, 0};
    mode.items[1] = {3, 1};
    container->set(mode);
    container->set(named(kModeName, 1, kMode));
    LT_RES::DataTypeMetadata counts = type(kCounts, LT_RES::DATA_TYPE_ARRAY);
    counts.hasBaseTypeId = true;
    counts.baseTypeId = lattice::INT16;
    container->set(counts);
    LT_RES::DataTypeMetadata samples = type(kSamples, LT_RES::DATA_TYPE_ARRAY);
    samples.hasBaseTypeId = true;
    // The element type leads back through kSampleName to Sample, which itself has a samples
    // property, so the type is recursive and JSON can nest samples in samples. The reference is by
    // id, and its target is registered further down.
    samples.baseTypeId = kSampleName;
    container->set(samples);
    LT_RES::DataTypeMetadata sample = type(kSample, LT_RES::DATA_TYPE_STRUCTURE);
    sample.hasProperties = true;
    sample.propertyCount = 5;
    // Each property gives a string id, a type id and whether it is required: {6, STRING, false,
    // ...} is the optional label. propertyCount must match the five entries.
    sample.properties[0] = {5, lattice::UINT32, true, false};
    sample.properties[1] = {6, lattice::STRING, false, false};
    sample.properties[2] = {7, kModeName, true, false};
    sample.properties[3] = {8, kCounts, true, false};
    sample.properties[4] = {9, kSamples, false, false};
    container->set(sample);
    container->set(named(kSampleName, 4, kSample));
    // Comes after the last set() so that forward references, such as kSamples to kSampleName, have
    // their records in place.
    container->doDataTypeCalculations();
    return container;
}

}  // namespace

// libFuzzer calls this once before the first input. The codec is installed process-wide, and
// Sample values are structures that need it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lattice::IProtocol::getInstanceForInternalUse();
    lattice::protocol_v9::setMetadataStructureCodec(
        &lattice::protocol_v9::MetadataStructureCodec::processInstance());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and shared by all later ones, since the metadata doesn't depend on
    // the input.
    static const std::shared_ptr<ltclient::MetadataContainer> container = makeContainer();
    std::string error;
    const ltjson::Json parameters =
        ltjson::Json::parse(std::string(reinterpret_cast<const char*>(data), size), error);
    // Text that isn't JSON ends the run here, so only parsed documents reach the conversion.
    if (!error.empty()) {
        return 0;
    }
    ltclient::ParamEntries entries;
    // Each entry gets a name and a type but no value yet; fillParameterValues supplies the values
    // from the JSON.
    const auto add = [&entries](const char* name, const LT_RES::DataTypeMetadata& type) {
        ltclient::ParamData entry;
        entry.dataType = type;
        entries.emplace_back(name, std::move(entry));
    };
    add("a", scalar(lattice::UINT8));
    add("b", scalar(lattice::INT64));
    add("c", scalar(lattice::FLOAT));
    add("d", scalar(lattice::BYTE_STREAM));
    add("m", named(kModeName, 1, kMode));
    add("s", named(kSampleName, 4, kSample));
    add("", scalar(lattice::STRING));
    const std::vector<std::uint8_t> streamTarget{1, 2, 3};
    // A refusal is a normal outcome for arbitrary JSON, so it ends the run quietly.
    if (!ltclient::fillParameterValues(entries, parameters, container, &streamTarget, error)) {
        return 0;
    }
    lattice::ParameterListInstance<ltclient::kMaxRequestParameters> list;
    // Once the values are filled, building the list is expected to succeed whatever the input was.
    // The trap turns a failure into a crash that the fuzzer reports.
    if (!ltclient::buildParameterList(entries, list)) {
        __builtin_trap();
    }
    // 64 KiB, static to stay off the stack. Each value is written from the start, over the one
    // before it.
    alignas(16) static std::uint8_t bytes[1 << 16];
    for (std::size_t i = 0; i < list.getCount(); ++i) {
        lattice::protocol_v9::Serializer().serializeValue(*list.getValue(i), bytes, sizeof(bytes),
                                                          true);
    }
    return 0;
}
