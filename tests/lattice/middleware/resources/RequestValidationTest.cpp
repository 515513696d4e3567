/*
 * Tests how structures are laid out and how requests are checked against declared metadata. The
 * layout tests build types, compute size, alignment and fixedness, and probe nesting that is
 * recursive or too deep. The validation tests share a fixture that builds one resource below a
 * path parameter and wraps it in ResourceMetadata. RequestValidation then judges values by type
 * and position, path parameters first, for client requests, provider answers and notifications,
 * and checks security masks separately.
 */
#include "lattice/middleware/resources/RequestValidation.h"

#include <gtest/gtest.h>

#include <memory>

#include "lattice/middleware/metadata/DataTypeLayout.h"
#include "lattice/middleware/resources/MetadataBuilder.h"
#include "lattice/middleware/resources/ResourceMetadata.h"
#include "lattice/middleware/value/ParameterList.h"

namespace lattice {
namespace {

using metadata::kNone;

TEST(DataTypeLayoutTest, StructuresFollowTheThirtyTwoBitLayout) {
    MetadataBuilder builder(1);
    const std::uint16_t u8 = builder.addProperty(0, UINT8, true, true);
    const std::uint16_t u32 = builder.addProperty(0, UINT32, true, true);
    const std::uint16_t optionalU32 = builder.addProperty(0, UINT32, false, true);
    const std::uint16_t text = builder.addProperty(0, STRING, true, false);
    const std::uint16_t array = builder.addProperty(0, builder.addArrayDataType(INT16), true, true);
    const std::uint16_t required[] = {u8, u32};
    const std::uint16_t optional[] = {u8, optionalU32};
    const std::uint16_t withText[] = {u8, u32, text};
    const std::uint16_t onlyArray[] = {array};
    // In s1 the uint8 is padded to 4 so that the uint32 is aligned, giving 8 bytes. Making the
    // uint32 optional adds 4 more in s2. A string adds a 4-byte reference in s3, and an array
    // takes 8 bytes in s4. Both of these make the structure not fixed, as their contents lie
    // elsewhere.
    const std::uint16_t s1 = builder.addStructureDataType(builder.addPropertyList(2, required));
    const std::uint16_t s2 = builder.addStructureDataType(builder.addPropertyList(2, optional));
    const std::uint16_t s3 = builder.addStructureDataType(builder.addPropertyList(3, withText));
    const std::uint16_t s4 = builder.addStructureDataType(builder.addPropertyList(1, onlyArray));
    const std::uint16_t empty = builder.addStructureDataType(builder.addPropertyList(0, nullptr));
    // A structure holding itself in place can only come from broken metadata.
    const std::uint16_t selfProperty = builder.addProperty(0, 0x0100 + 6, true, true);
    const std::uint16_t self =
        builder.addStructureDataType(builder.addPropertyList(1, &selfProperty));
    builder.addRoot();
    auto map = builder.finish();
    // The blob counts as valid despite the recursion, so the layout functions have to detect it
    // themselves.
    ASSERT_EQ(map->isValid(), 200u);
    ASSERT_EQ(self, 0x0106);

    struct Case {
        std::uint16_t type;
        std::uint32_t size;
        std::uint8_t alignment;
        bool fixed;
    } const cases[] = {{s1, 8, 4, true},  {s2, 12, 4, true},   {s3, 12, 4, false},
                       {s4, 8, 4, false}, {empty, 0, 0, true}, {DOUBLE, 8, 8, true}};
    for (const Case& c : cases) {
        // Starting from 99 shows that both outputs are written, even for the empty structure,
        // where they become 0.
        std::uint32_t size = 99;
        std::uint8_t alignment = 99;
        ASSERT_TRUE(
            calculateDataTypeSizeAndAlignment(*map, *map->getDataType(c.type), size, alignment))
            << c.type;
        EXPECT_EQ(size, c.size) << c.type;
        EXPECT_EQ(alignment, c.alignment) << c.type;
        EXPECT_EQ(isFixedSize(*map, *map->getDataType(c.type)), c.fixed) << c.type;
    }
    std::uint32_t size = 0;
    std::uint8_t alignment = 0;
    EXPECT_FALSE(calculateDataTypeSizeAndAlignment(*map, *map->getDataType(self), size, alignment));
    EXPECT_FALSE(isFixedSize(*map, *map->getDataType(self)));
}

// Each level holds the one below it twice, in place: walking every property would take 2^levels
// steps, so the test only finishes when each structure is laid out once. The deepest nest the
// depth limit allows still lays out, one more level does not.
TEST(DataTypeLayoutTest, NestsOfStructuresAreLaidOutOnceEach) {
    constexpr int kLevels = 31;  // structures below the outermost
    MetadataBuilder builder(1);
    const std::uint16_t u8 = builder.addProperty(0, UINT8, true, true);
    // Level 0 holds a single uint8 and each further level holds the previous one twice, so level n
    // is 2^n bytes in size with alignment 1.
    std::uint16_t level = builder.addStructureDataType(builder.addPropertyList(1, &u8));
    std::uint16_t levels[kLevels + 1] = {level};
    for (int i = 1; i <= kLevels; ++i) {
        const std::uint16_t twice[] = {builder.addProperty(0, level, true, true),
                                       builder.addProperty(0, level, true, true)};
        level = builder.addStructureDataType(builder.addPropertyList(2, twice));
        levels[i] = level;
    }
    builder.addRoot();
    auto map = builder.finish();
    ASSERT_EQ(map->isValid(), 200u);

    // Level 30 is a nest of 31 structures and passes, while level 31 has 32 and fails. Its size of
    // 2^31 would still fit into 32 bits, so depth and not overflow decides.
    struct Case {
        int level;
        bool laidOut;
    } const cases[] = {{0, true}, {12, true}, {kLevels - 1, true}, {kLevels, false}};
    for (const Case& c : cases) {
        std::uint32_t size = 0;
        std::uint8_t alignment = 0;
        const metadata::DataType& type = *map->getDataType(levels[c.level]);
        EXPECT_EQ(calculateDataTypeSizeAndAlignment(*map, type, size, alignment), c.laidOut)
            << c.level;
        EXPECT_EQ(isFixedSize(*map, type), c.laidOut) << c.level;
        if (c.laidOut) {
            EXPECT_EQ(size, 1u << c.level) << c.level;
            EXPECT_EQ(alignment, 1u) << c.level;
        }
    }
}

// /r with GET (optional int32, then required string), PUT (uint8 then byte stream), SUBSCRIBE
// with a notification, under an int32 path parameter; the GET needs security tag 1.
struct ValidationFixture : ::testing::Test {
    // Lists, operations and resources refer to ids that were returned earlier, so everything is
    // built from the inside out: parameters and types, then responses, operations, the operation
    // list and finally the resources. The map can be read only after finish().
    ValidationFixture() : builder(1) {
        const std::uint16_t level = builder.addParameter(0, false, INT32);
        const std::uint16_t name = builder.addParameter(0, true, STRING);
        const std::uint16_t small = builder.addParameter(0, true, UINT8);
        const std::uint16_t stream = builder.addParameter(0, true, metadata::kByteStreamDataTypeId);
        const std::uint16_t index = builder.addParameter(0, true, INT32);
        // The item list needs no terminator here, since its length is passed along.
        const metadata::EnumerationItem items[] = {{builder.addString("on"), 0, 1}};
        const std::uint16_t state =
            builder.addEnumerationDataType(INT32, builder.addEnumerationItemList(1, items));
        const std::uint16_t getResponses = builder.addResponseList(builder.addResponse(200, state),
                                                                   builder.addResponse(404, kNone));
        // The last argument is the security mask; 0x2 is the bit for tag 1.
        const std::uint16_t get = builder.addOperation(
            metadata::OPERATION_GET, builder.addParameterList(level, name), getResponses, 0x2);
        const std::uint16_t put =
            builder.addOperation(metadata::OPERATION_PUT, builder.addParameterList(small, stream),
                                 builder.addResponseList(builder.addResponse(200, kNone)), 0);
        const std::uint16_t subscribe = builder.addOperation(
            metadata::OPERATION_SUBSCRIBE, builder.addParameterList(),
            builder.addResponseList(
                builder.addResponse(200, kNone),
                builder.addNotification(UINT16, builder.addParameterList(small))),
            0);
        // The position decides which operation an id stands for. The kNone in third place leaves
        // POST undeclared, which several tests rely on.
        const std::uint16_t operations =
            builder.addOperationList(get, put, kNone, kNone, subscribe, kNone);
        const std::uint16_t root = builder.addRoot();
        // The path parameter belongs to the resource "{i}", and r lies below it. Requests to r
        // therefore carry an int32 ahead of their own parameters.
        const std::uint16_t p =
            builder.addResource(builder.addString("{i}"), 0, root, kNone, 1, index);
        resourceId = builder.addResource(builder.addString("r"), 0, p, operations, 1, kNone);
        map = builder.finish();
        resource = ResourceMetadata(resourceId, map.get(), map->getResourceById(resourceId));
    }

    // Every value points to the same eight zero bytes, whatever its type. That is enough because
    // these checks look at types and flags, not at contents.
    Value bound(std::uint16_t type) { return Value(type, Value::kLocalFlags, 0, &storage); }
    // Refills the one shared list and returns a reference to it, so the next call overwrites the
    // result. It has room for six values.
    ParameterListInstance<6>& list(std::initializer_list<Value> values) {
        parameters.setCount(0);
        std::size_t i = 0;
        for (const Value& v : values) parameters[i++] = v;
        parameters.setCount(values.size());
        return parameters;
    }

    MetadataBuilder builder;
    // The resource keeps a pointer into this map. Declared before the resource, the map is
    // destroyed after it.
    std::unique_ptr<DynamicMetadataMap> map;
    std::uint16_t resourceId = kNone;
    ResourceMetadata resource;
    ParameterListInstance<6> parameters;
    std::uint64_t storage = 0;
};

TEST_F(ValidationFixture, ClientRequestsAgainstDeclaredParameters) {
    constexpr std::uint8_t GET = metadata::OPERATION_GET, PUT = metadata::OPERATION_PUT,
                           SUB = metadata::OPERATION_SUBSCRIBE;
    // The same type as a good path parameter but without flags, so the missing binding alone
    // causes the refusal.
    const Value unbound(INT32, 0, 0, &storage);
    struct Case {
        const char* what;
        std::uint8_t type;
        std::initializer_list<Value> values;
        bool valid;
    };
    // For GET the order is path parameter, optional int32, required string. A value is matched by
    // position, so a uint8 in second place is an error and not a sign that the optional one was
    // left out. SUBSCRIBE may leave out even the path parameter, which GET may not.
    const Case cases[] = {
        {"path parameter, both declared", GET, {bound(INT32), bound(INT32), bound(STRING)}, true},
        {"named type by its scalar", GET, {bound(INT32), bound(INT32), bound(STRING)}, true},
        {"surplus value", GET, {bound(INT32), bound(INT32), bound(STRING), bound(INT32)}, false},
        {"optional omitted, required missing", GET, {bound(INT32)}, false},
        {"wrong type", GET, {bound(INT32), bound(UINT8), bound(STRING)}, false},
        {"path parameter of another type",
         GET,
         {bound(UINT32), bound(INT32), bound(STRING)},
         false},
        {"path parameter without binding", GET, {unbound, bound(INT32), bound(STRING)}, false},
        {"no values for a path parameter", GET, {}, false},
        {"subscribe without values", SUB, {}, true},
        {"subscribe with path parameter", SUB, {bound(INT32)}, true},
        {"stream second phase", PUT, {bound(LIST_OF_BYTES)}, true},
        {"put omitting the trailing stream", PUT, {bound(INT32), bound(UINT8)}, true},
        {"no such operation", metadata::OPERATION_POST, {bound(INT32)}, false},
    };
    // The list is refilled for each case, so the number of values is exactly what the case gives.
    for (const Case& c : cases) {
        EXPECT_EQ(RequestValidation::typecheckClientRequest(resource, c.type, list(c.values)),
                  c.valid)
            << c.what;
    }
}

TEST_F(ValidationFixture, AnswersNotificationsAndSecurity) {
    // POST is not declared on this resource, yet a 501 without a value passes as its answer.
    EXPECT_TRUE(RequestValidation::typecheckProviderReturnResult(resource, metadata::OPERATION_POST,
                                                                 501, Value()));
    EXPECT_TRUE(RequestValidation::typecheckProviderReturnResult(resource, metadata::OPERATION_GET,
                                                                 200, bound(INT32)))
        << "an int32 for an enumeration based on int32";
    // An enumeration accepts its own base type, int32, and no narrower integer.
    EXPECT_FALSE(RequestValidation::typecheckProviderReturnResult(resource, metadata::OPERATION_GET,
                                                                  200, bound(UINT8)));
    // GET declares 200 and 404, so 500 is refused although the value would suit the 200 response.
    EXPECT_FALSE(RequestValidation::typecheckProviderReturnResult(resource, metadata::OPERATION_GET,
                                                                  500, bound(INT32)))
        << "undeclared result";

    // The value has to match the type declared by the notification, uint16. The list holds the
    // path parameter followed by the notification's own uint8 parameter.
    EXPECT_TRUE(RequestValidation::typecheckProviderUpdateResource(
        resource, bound(UINT16), list({bound(INT32), bound(UINT8)})));
    // A value of type NONE is accepted in place of the declared uint16, so a notification can go
    // out without data.
    EXPECT_TRUE(RequestValidation::typecheckProviderUpdateResource(
        resource, Value(NONE, Value::kLocalFlags, 0, nullptr), list({bound(INT32), bound(UINT8)})));
    EXPECT_FALSE(RequestValidation::typecheckProviderUpdateResource(
        resource, bound(STRING), list({bound(INT32), bound(UINT8)})));
    EXPECT_FALSE(RequestValidation::typecheckProviderUpdateResource(
        resource, bound(UINT16), list({bound(INT32), bound(STRING)})));

    // GET asks for 0x2, which 0x6 contains and 0x1 does not. PUT has the mask 0 and passes even
    // for a client without tags. An undeclared operation is refused even with all bits set.
    EXPECT_TRUE(RequestValidation::checkSecurityMask(resource, metadata::OPERATION_GET, 0x6));
    EXPECT_FALSE(RequestValidation::checkSecurityMask(resource, metadata::OPERATION_GET, 0x1));
    EXPECT_TRUE(RequestValidation::checkSecurityMask(resource, metadata::OPERATION_PUT, 0));
    EXPECT_FALSE(RequestValidation::checkSecurityMask(resource, metadata::OPERATION_POST, ~0u));
}

}  // namespace
}  // namespace lattice
