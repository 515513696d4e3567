/*
 * Checks how a JSON object of request parameters becomes typed values, and when the whole request
 * is refused instead. The tests describe the declared parameters as an ordered list of names and
 * types, let fillParameterValues put a value into each entry, and then either inspect the entries
 * or pass them to buildParameterList, which lays them out by slot. Types that are not plain
 * scalars are resolved through a metadata container, which the fixture fills from a compiled
 * device description before each test. Structures are checked by a round trip through the
 * serializer, so the expected texts show what a receiver would read.
 */
#include "lattice/client/JsonToLtValues.h"

#include <gtest/gtest.h>

#include <limits>

#include "lattice/client/ClientTestSupport.h"
#include "lattice/client/LtValueToJson.h"
#include "lattice/client/StreamValue.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/value/ParameterList.h"

namespace ltclient {
namespace {

namespace LT_RES = lattice::LT_RES;
using test::CompiledMetadata;

// Copies the bytes out, because readByteList only hands back a pointer and a length. A value that
// is not a byte list gives an empty vector, so an expected empty result would not tell the two
// apart.
std::vector<std::uint8_t> streamBytes(const lattice::Value& value) {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (!readByteList(value, data, length)) {
        return {};
    }
    return std::vector<std::uint8_t>(data, data + length);
}

// Uses EXPECT and not ASSERT because the fatal gtest macros can only be used in functions that
// return void. A bad text is therefore reported and the test goes on with whatever the parser
// returned.
ltjson::Json parse(const std::string& text) {
    std::string error;
    const ltjson::Json json = ltjson::Json::parse(text, error);
    EXPECT_TRUE(error.empty()) << text << ": " << error;
    return json;
}

// The scalar code serves both as the type id and as the scalar type, and hasScalarType must be set
// with it: a test below clears the flag and expects a refusal.
LT_RES::DataTypeMetadata scalarType(std::uint8_t scalar) {
    LT_RES::DataTypeMetadata type;
    type.type = LT_RES::DATA_TYPE_SCALAR;
    type.id = scalar;
    type.hasScalarType = true;
    type.scalarType = scalar;
    return type;
}

// A named parameter type over the description's type target.
LT_RES::DataTypeMetadata namedType(std::uint16_t id, std::uint16_t target) {
    LT_RES::DataTypeMetadata type;
    type.type = LT_RES::DATA_TYPE_NAMED;
    type.id = id;
    // The flag has to be set for the type to be usable, as the noName case below shows.
    type.hasNameId = true;
    type.nameId = 1;
    type.hasBaseTypeId = true;
    type.baseTypeId = target;
    return type;
}

// The order of the list is the declared order, which decides the slot of each parameter. Entries
// start without a value; fillParameterValues supplies it.
ParamEntries entries(
    std::initializer_list<std::pair<std::string, LT_RES::DataTypeMetadata>> types) {
    ParamEntries out;
    for (const auto& [name, type] : types) {
        ParamData data;
        data.dataType = type;
        out.emplace_back(name, std::move(data));
    }
    return out;
}

// What a filled entry holds, as the client shows values ("<empty>" for a value without content).
std::string shown(const ParamData& entry, const std::shared_ptr<MetadataContainer>& container) {
    if (!entry.present || !entry.value) {
        return "<unfilled>";
    }
    // Type ids from kFirstStructureTypeId upwards take the round trip through bytes; everything
    // below that, enumerations sent as scalars included, is converted directly.
    const lattice::Value value = entry.value->getValue();
    std::unordered_map<std::string, ltjson::Json> out;
    if (value.getType() >= lattice::kFirstStructureTypeId) {
        // Encoded as the request carries it and read back as a device would.
        alignas(16) std::uint8_t bytes[1024];
        const std::uint32_t written =
            lattice::protocol_v9::Serializer().serializeValue(value, bytes, sizeof(bytes), true);
        // The decoded value is cleaned up on both ways out, and only after ltValueToJson has run,
        // since the conversion still reads the decoded structure. A new early return in this block
        // needs the same call.
        lattice::Value decoded;
        std::uint32_t consumed = 0;
        // The serializer reports failure as zero bytes written, so the decoder is not tried on an
        // unfilled buffer.
        if (written == 0 ||
            !lattice::protocol_v9::Deserializer::deserializeValue(decoded, bytes, written,
                                                                  consumed) ||
            !ltValueToJson(decoded, container, out)) {
            decoded.cleanDeserializedStructure();
            return "<not encoded>";
        }
        decoded.cleanDeserializedStructure();
    } else if (!ltValueToJson(value, container, out)) {
        return "<failed>";
    }
    const auto it = out.find("Content");
    return it == out.end() ? "<empty>" : it->second.dump();
}

// Each test gets its own container, so one that adds a broken type does not disturb the others.
// The calculations come after the fill because they work on the data types that are already
// stored.
class JsonToLtValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        container = std::make_shared<MetadataContainer>("DEV1", "h1");
        metadata.fill(*container);
        container->doDataTypeCalculations();
    }

    CompiledMetadata metadata{test::kDeviceDescription};
    std::shared_ptr<MetadataContainer> container;
};

// One parameter given one JSON text: what is sent, or "<refused>".
struct ScalarCase {
    std::uint8_t type;
    const char* json;
    const char* sent;
};

// Fractions are cut towards zero before the range is checked: 3.7 becomes 3, -3.9 becomes -3, and
// -0.5 fits an unsigned type as 0 while -1 is refused. Numbers out of range do not wrap, so 300 is
// not sent as 44 in a UINT8. The 64-bit limits must survive digit for digit; 9223372036854775807
// has no exact double, so a detour through one would change it. BOOL takes any number here as zero
// or non-zero, but text is not converted to a number or a truth value.
TEST_F(JsonToLtValuesTest, ScalarsAreSentInTheirTypeOrRefused) {
    const ScalarCase cases[] = {
        {lattice::UINT8, "3", "3"},
        {lattice::UINT8, "3.7", "3"},
        {lattice::UINT8, "5.0", "5"},
        {lattice::UINT8, "255", "255"},
        {lattice::UINT8, "300", "<refused>"},
        {lattice::UINT8, "-1", "<refused>"},
        {lattice::UINT8, "\"3\"", "<refused>"},
        {lattice::INT8, "-128", "-128"},
        {lattice::INT8, "-129", "<refused>"},
        {lattice::INT8, "-3.9", "-3"},
        {lattice::UINT16, "65536", "<refused>"},
        {lattice::INT16, "-32768", "-32768"},
        {lattice::INT32, "2147483648", "<refused>"},
        {lattice::UINT32, "4294967295", "4294967295"},
        {lattice::UINT32, "-0.5", "0"},
        {lattice::INT64, "-9223372036854775808", "-9223372036854775808"},
        {lattice::INT64, "9223372036854775807", "9223372036854775807"},
        {lattice::INT64, "9223372036854775808", "<refused>"},
        {lattice::INT64, "1e30", "<refused>"},
        {lattice::UINT64, "18446744073709551615", "18446744073709551615"},
        {lattice::UINT64, "-1", "<refused>"},
        {lattice::UINT64, "1e30", "<refused>"},
        {lattice::BOOL, "0", "false"},
        {lattice::BOOL, "2", "true"},
        {lattice::BOOL, "true", "true"},
        {lattice::BOOL, "\"true\"", "<refused>"},
        {lattice::DOUBLE, "2.5", "2.5"},
        {lattice::FLOAT, "0.5", "0.5"},
        {lattice::FLOAT, "1e300", "<refused>"},
        {lattice::STRING, "\"abc\"", "\"abc\""},
        {lattice::STRING, "5", "<refused>"},
        {lattice::NONE, "5", "<refused>"},
        {lattice::LIST_OF_BYTES, "\"AAEC\"", "<refused>"},
    };
    for (const ScalarCase& c : cases) {
        ParamEntries params = entries({{"v", scalarType(c.type)}});
        std::string error;
        const bool filled = fillParameterValues(
            params, parse(std::string("{\"v\":") + c.json + "}"), container, nullptr, error);
        EXPECT_EQ(filled ? shown(params[0].second, container) : "<refused>", c.sent)
            << "type " << int(c.type) << " given " << c.json;
        // The error text and the result have to agree: a refusal always explains itself, and a
        // success leaves the text empty.
        EXPECT_EQ(filled, error.empty()) << error;
    }
}

TEST_F(JsonToLtValuesTest, ParametersAreSentInTheirDeclaredSlots) {
    // A missing parameter is sent empty in its own place, later ones stay where they belong.
    ParamEntries params = entries({{"a", scalarType(lattice::UINT8)},
                                   {"b", scalarType(lattice::STRING)},
                                   {"c", scalarType(lattice::INT16)}});
    std::string error;
    // The JSON names c before a and leaves out b, so the slots checked below can only come from
    // the declaration.
    ASSERT_TRUE(
        fillParameterValues(params, parse(R"({"c": -2, "a": 1})"), container, nullptr, error));
    lattice::ParameterListInstance<kMaxRequestParameters> list;
    ASSERT_TRUE(buildParameterList(params, list));
    ASSERT_EQ(list.getCount(), 3u);
    EXPECT_EQ(list.getValue(0)->getType(), lattice::UINT8);
    // The slot of b is kept by a value of type NONE; c would otherwise move from slot 2 to slot 1.
    EXPECT_EQ(list.getValue(1)->getType(), lattice::NONE);
    EXPECT_EQ(list.getValue(2)->getType(), lattice::INT16);

    // Without parameters nothing is filled and the list is empty.
    for (const char* none : {"{}", "null", "[1]"}) {
        // The list still holds three values from above on the first pass, so a count of 0 also
        // shows that buildParameterList starts afresh and does not append.
        ParamEntries untouched = entries({{"a", scalarType(lattice::UINT8)}});
        ASSERT_TRUE(fillParameterValues(untouched, parse(none), container, nullptr, error));
        ASSERT_TRUE(buildParameterList(untouched, list));
        EXPECT_EQ(list.getCount(), 0u) << none;
    }
}

TEST_F(JsonToLtValuesTest, AParameterThatCannotBeFilledRefusesTheRequest) {
    // Each would once have been left out, moving the parameters after it into its slot.
    LT_RES::DataTypeMetadata noScalar = scalarType(lattice::UINT8);
    noScalar.hasScalarType = false;
    LT_RES::DataTypeMetadata noName = namedType(test::kModeName, test::kMode);
    noName.hasNameId = false;
    LT_RES::DataTypeMetadata structure;
    structure.type = LT_RES::DATA_TYPE_STRUCTURE;
    structure.id = test::kSample;
    // The odd type comes first and a valid parameter follows, so that skipping the first would
    // send b in slot 0.
    for (const LT_RES::DataTypeMetadata& odd : {noScalar, noName, structure}) {
        ParamEntries params = entries({{"a", odd}, {"b", scalarType(lattice::UINT8)}});
        std::string error;
        EXPECT_FALSE(
            fillParameterValues(params, parse(R"({"a": 1, "b": 2})"), container, nullptr, error));
        EXPECT_FALSE(error.empty());
    }

    // More parameters than a request carries.
    ParamEntries many;
    // The loop runs up to and including the limit, which makes one entry too many. Only p0 is
    // given a value, so it is the number of declared parameters that counts, not the number
    // supplied.
    for (int i = 0; i <= static_cast<int>(kMaxRequestParameters); ++i) {
        ParamData data;
        data.dataType = scalarType(lattice::UINT8);
        many.emplace_back("p" + std::to_string(i), std::move(data));
    }
    std::string error;
    EXPECT_FALSE(fillParameterValues(many, parse(R"({"p0": 1})"), container, nullptr, error));
}

TEST_F(JsonToLtValuesTest, AnEnumerationWithoutItsBaseTypeRefusesTheRequest) {
    // An enumeration whose base type the device never described: the lookup throws.
    LT_RES::DataTypeMetadata broken;
    broken.type = LT_RES::DATA_TYPE_ENUMERATION;
    broken.id = 0x0200;
    broken.hasBaseTypeId = true;
    broken.baseTypeId = 0x0201;
    container->set(broken);
    ParamEntries params =
        entries({{"a", scalarType(lattice::UINT8)}, {"e", namedType(0x0202, 0x0200)}});
    std::string error;
    // The exception has to end inside fillParameterValues and come back as false; gtest would
    // report one that escaped as a failure. The valid parameter a does not save the request.
    EXPECT_FALSE(
        fillParameterValues(params, parse(R"({"a": 1, "e": "idle"})"), container, nullptr, error));
}

// The target is the type the description defines, and the last field is the text from shown, where
// an enumeration appears as its number.
struct NamedCase {
    std::uint16_t target;
    const char* json;
    const char* sent;
};

// Enumeration names match without regard to case, since RUN and run both give 1, and numbers pass
// if they fit the base type, which 300 does not. In a structure an unknown member such as extra is
// ignored and a missing label is sent as null, but a missing t refuses the request. A member that
// cannot be converted refuses the whole structure: t takes neither 4294967296, one past the 32-bit
// range, nor -1.
TEST_F(JsonToLtValuesTest, NamedTypesEnumerationsAndStructures) {
    const NamedCase cases[] = {
        {test::kMode, "\"RUN\"", "1"},
        {test::kMode, "\"idle\"", "0"},
        {test::kMode, "1", "1"},
        {test::kMode, "\"walk\"", "<refused>"},
        {test::kMode, "300", "<refused>"},
        {test::kLevel, "\"Low\"", "-1"},
        {test::kSample, R"({"t": 5, "mode": "run", "extra": 1})",
         R"({"t": 5, "label": null, "mode": 1})"},
        {test::kSample, R"({"t": 5, "mode": 0, "label": "x"})",
         R"({"t": 5, "label": "x", "mode": 0})"},
        {test::kSample, R"({"mode": 0})", "<refused>"},
        {test::kSample, R"({"t": 4294967296, "mode": 0})", "<refused>"},
        {test::kSample, R"({"t": -1, "mode": 0})", "<refused>"},
        {test::kSample, R"({"t": 1, "mode": "walk"})", "<refused>"},
        {test::kSample, "7", "<refused>"},
    };
    for (const NamedCase& c : cases) {
        // The description's Mode has the id of the built-in byte list: reached by its name.
        const std::uint16_t id =
            c.target == test::kMode ? std::uint16_t{test::kModeName} : std::uint16_t{c.target};
        ParamEntries params = entries({{"v", namedType(id, c.target)}});
        std::string error;
        const bool filled = fillParameterValues(
            params, parse(std::string("{\"v\":") + c.json + "}"), container, nullptr, error);
        EXPECT_EQ(filled ? shown(params[0].second, container) : "<refused>", c.sent) << c.json;
    }

    // An enumeration goes as its scalar whether given by name or by number: a device reads a
    // parameter of it as that number.
    for (const char* json : {"\"RUN\"", "1"}) {
        ParamEntries params = entries({{"v", namedType(test::kModeName, test::kMode)}});
        std::string error;
        ASSERT_TRUE(fillParameterValues(params, parse(std::string("{\"v\":") + json + "}"),
                                        container, nullptr, error))
            << json;
        const lattice::Value value = params[0].second.value->getValue();
        EXPECT_EQ(value.getType(), lattice::UINT8) << json;
        EXPECT_EQ(value.castTo<std::uint8_t>(), 1) << json;
    }

    // Without the device's metadata a named parameter cannot be read.
    ParamEntries params = entries({{"v", namedType(test::kSample, test::kSample)}});
    std::string error;
    // With the container, t and mode are enough to fill this structure, as label may be missing;
    // the refusal here comes from the null container alone.
    EXPECT_FALSE(fillParameterValues(params, parse(R"({"v": {"t": 1, "mode": 0}})"), nullptr,
                                     nullptr, error));
}

TEST_F(JsonToLtValuesTest, ByteListsAndTheBodyParameter) {
    // The body of a PUT without declared parameters is the member "".
    ParamEntries params = entries({{KDX_FAKE_PARAMETER_NAME, scalarType(lattice::BYTE_STREAM)}});
    std::string error;
    // White space inside the Base64 text is skipped, and so is padding after a complete group.
    // AQID stands for the 24 bits 00000001 00000010 00000011, which are the bytes 1, 2 and 3, and
    // the two equals signs add nothing.
    ASSERT_TRUE(
        fillParameterValues(params, parse(R"({"": "AQ\nID =="})"), container, nullptr, error));
    // The entry keeps ownership of the value; the cast only looks at it and checks that a byte
    // stream parameter is held as a StreamValue.
    const auto* stream = dynamic_cast<const StreamValue*>(params[0].second.value.get());
    ASSERT_NE(stream, nullptr);
    const auto bytes = streamBytes(stream->getValue());
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));

    // "" in a stream request sends the caller's buffer; a non-string is refused.
    const std::vector<std::uint8_t> buffer{9, 8};
    ParamEntries streamed = entries({{"data", namedType(13, lattice::BYTE_STREAM)}});
    // The buffer is used because a pointer to it is passed and the text is empty. In the call
    // above the pointer is null and the text itself is decoded.
    ASSERT_TRUE(fillParameterValues(streamed, parse(R"({"data": ""})"), container, &buffer, error));
    stream = dynamic_cast<const StreamValue*>(streamed[0].second.value.get());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(streamBytes(stream->getValue()), buffer);
    ParamEntries wrong = entries({{"data", scalarType(lattice::BYTE_STREAM)}});
    EXPECT_FALSE(fillParameterValues(wrong, parse(R"({"data": 5})"), container, nullptr, error));
}

TEST_F(JsonToLtValuesTest, ByteListsPastTheLengthFieldAreRefusedWith413) {
    // The length field has 24 bits: the caller's buffer and Base64 text alike stop there.
    const std::vector<std::uint8_t> longest(lattice::ByteStream::kMaxLength, 0xA5);
    const std::vector<std::uint8_t> tooLong(lattice::ByteStream::kMaxLength + 1, 0xA5);
    // "AAAA" decodes to three zero bytes.
    const std::string longestText(lattice::ByteStream::kMaxLength / 3 * 4, 'A');
    // Two further letters carry 12 bits, enough for one more byte, which takes the decoded length
    // just past the limit.
    const std::string tooLongText = longestText + "AA";
    // A status of 0 marks a case that must be accepted. The pointers refer to the locals above,
    // which spares copies of these large buffers.
    struct Case {
        const std::string* text;
        const std::vector<std::uint8_t>* buffer;
        std::uint32_t status;
    };
    const std::string empty;
    const Case cases[] = {{&empty, &longest, 0},
                          {&empty, &tooLong, 413},
                          {&longestText, nullptr, 0},
                          {&tooLongText, nullptr, 413}};
    for (const Case& c : cases) {
        // Both ways of declaring a stream parameter, by a named type and by the bare scalar, have
        // to apply the limit.
        for (const auto& type : {namedType(13, lattice::BYTE_STREAM),
                                 scalarType(lattice::BYTE_STREAM)}) {
            ParamEntries params = entries({{"data", type}});
            std::string error;
            std::uint32_t status = 0;
            // The JSON value is built directly, so these long texts do not have to pass through
            // the parser first.
            const bool filled =
                fillParameterValues(params, ltjson::Json(ltjson::Json::object{{"data", *c.text}}),
                                    container, c.buffer, error, &status);
            EXPECT_EQ(filled, c.status == 0) << c.text->size() << " " << error;
            if (!filled) {
                // The status starts at 0 for every run, so a refusal that forgot to set it fails
                // here.
                EXPECT_EQ(status, c.status) << error;
            }
        }
    }
}

}  // namespace
}  // namespace ltclient
