/*
 * Checks the metadata blob behind LtMetadata: its checksum, its execution contexts, the fixed
 * resource ids, the operations with their responses, and the data types. The blob holds tables
 * that refer to one another by 16-bit ids, so the tests go from a resource to its operation list,
 * operation, response list and data type. Resource tests first load the blob into a ResourceTree
 * through the fixture. The last test works out sizes and alignments from the types again and
 * compares them with the stored ones.
 */
#include "lattice/middleware/metadata/LtMetadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lattice/middleware/metadata/DataTypeLayout.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/resources/ResourceTree.h"

namespace lattice {
namespace {

using metadata::kNone;

TEST(LtMetadataTest, BlobIsAcceptedAndItsChecksumCoversIt) {
    // isValid returns a status code and not a bool: 200 means accepted, 400 refused. The assertion
    // stops the test before a blob that was not accepted is read further.
    ASSERT_EQ(LtMetadata.isValid(), 200u);
    const std::uint8_t* blob = LtMetadata.getBlob();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blob) % 4, 0u);
    EXPECT_EQ(std::memcmp(blob, "LTR1", 4), 0);
    EXPECT_EQ(LtMetadata.getSize() % 4, 0u);
    // The first 12 bytes, which begin with the LTR1 mark, stand outside the checksum; it covers
    // the rest up to the end.
    EXPECT_EQ(crc32(blob + 12, static_cast<std::uint32_t>(LtMetadata.getSize() - 12)),
              LtMetadata.getHash());

    // The same bytes with one changed are refused.
    std::vector<std::uint32_t> copy(LtMetadata.getSize() / 4);
    std::memcpy(copy.data(), blob, LtMetadata.getSize());
    reinterpret_cast<std::uint8_t*>(copy.data())[LtMetadata.getSize() - 20] ^= 1;
    EXPECT_EQ(MetadataMap(copy.data(), LtMetadata.getSize()).isValid(), 400u);
}

TEST(LtMetadataTest, DefinesTheFourExecutionContexts) {
    ASSERT_EQ(LtMetadata.getExecutionContextCount(), LT_CONTEXT_COUNT);
    // Indexed by context id, so the order matters and there must be a name for each id below
    // LT_CONTEXT_COUNT; a larger count needs a new entry here.
    const char* const names[] = {"application", "kdx", "kdxtest", "syncclient"};
    for (std::uint16_t id = 0; id < LT_CONTEXT_COUNT; ++id) {
        SCOPED_TRACE(id);
        const metadata::ExecutionContext* context = LtMetadata.getExecutionContextById(id);
        ASSERT_NE(context, nullptr);
        EXPECT_STREQ(LtMetadata.getString(context->name), names[id]);
        EXPECT_EQ(context->numberOfDpcs, 30);
        EXPECT_EQ(context->numberOfRequests, 24);
        EXPECT_EQ(context->numberOfResponses, 32);
        EXPECT_EQ(context->getPriority(), metadata::LOW);
        EXPECT_FALSE(context->runsInOwnerThread());
        EXPECT_TRUE(context->definesThread());
        EXPECT_EQ(context->stackSize, 1024);
        EXPECT_EQ(context->getSecurityMask(), 0xFFFFFFFFu);
    }
    // Ids count from 0, so the count itself is the first id without a context and must give null.
    EXPECT_EQ(LtMetadata.getExecutionContextById(LT_CONTEXT_COUNT), nullptr);
}

class LtMetadataTreeTest : public ::testing::Test {
protected:
    // Loads the metadata before each test. EXPECT is used because the ASSERT macros return from
    // the function, which a constructor does not allow; a failed load is reported but the test
    // body still runs.
    LtMetadataTreeTest() { EXPECT_EQ(tree.addSubtree(0, subtree), 200u); }

    internal::ResourceTree tree;
    internal::ResourceSubtree subtree{LtMetadata, 2048, 1024};
};

// The resources by which the middleware's own services, the device glue and peers address it.
TEST_F(LtMetadataTreeTest, ResourcesResolveToTheirFixedIds) {
    struct Case {
        const char* path;
        std::uint16_t id;
        std::uint8_t context;
    };
    // Segments such as {index} are passed literally. /Lattice/test/bypass repeats an entry in
    // other letter case and must give the same id 0x0112. Context 1 is the one named kdx in the
    // test of the execution contexts.
    const Case cases[] = {
        {"/Meta/ExecutionContext", 0x0001, 0},
        {"/Meta/ResourceId", 0x0002, 0},
        {"/Meta/Resource", 0x0003, 0},
        {"/Meta/Resource/Operation", 0x0004, 0},
        {"/Meta/Resource/Response", 0x0005, 0},
        {"/Meta/Operation", 0x0006, 0},
        {"/Meta/Operation/Parameter", 0x0007, 0},
        {"/Meta/Parameter", 0x0008, 0},
        {"/Meta/Response", 0x0009, 0},
        {"/Meta/SecurityTag", 0x000A, 0},
        {"/Meta/DataType", 0x000B, 0},
        {"/Meta/String", 0x000C, 0},
        {"/Meta/MetadataStream", 0x000D, 0},
        {"/Meta/Hash", 0x000E, 0},
        {"/Meta/DataTypeId", 0x000F, 0},
        {"/Net", 0x0100, 0},
        {"/Net/Adapter/{index}/Name", 0x0101, 0},
        {"/Net/Adapter/{index}/State", 0x0102, 0},
        {"/Net/Info", 0x0103, 0},
        {"/Net/Info/{remoteLatticeIdInLocalScope}/Address", 0x0104, 0},
        {"/Net/Info/{remoteLatticeIdInLocalScope}/SerialNumber", 0x0105, 0},
        {"/Net/Info/{remoteLatticeIdInLocalScope}/State", 0x0106, 0},
        {"/Lattice/Info", 0x0107, 0},
        {"/Lattice/Info/Subscriptions", 0x0108, 0},
        {"/Lattice/Metrics/Comm", 0x0109, 0},
        {"/Lattice/Metrics/Events", 0x010A, 0},
        {"/Lattice/Metrics/Pools", 0x010B, 0},
        {"/Lattice/Metrics/Threads", 0x010C, 0},
        {"/Lattice/Metrics/Threads/Count", 0x010D, 0},
        {"/Lattice/Metrics/Threads/{index}/Name", 0x010E, 0},
        {"/Lattice/Metrics/Threads/{index}/ProgramCounter", 0x010F, 0},
        {"/Lattice/Metrics/Threads/{index}/ReturnAddress", 0x0110, 0},
        {"/Lattice/System/Launcher", 0x0111, 0},
        {"/Lattice/Test/Bypass", 0x0112, 0},
        {"/Lattice/test/bypass", 0x0112, 0},
        {"/Lattice/Test/Echo", 0x0113, 0},
        {"/Lattice/Test/Null", 0x0114, 0},
        {"/Lattice/Test/Ping", 0x0115, 0},
        {"/Lattice/Test/Zero", 0x0116, 0},
        {"/Lattice/Time", 0x0117, 0},
        {"/FirmwareBinary", 0x0400, 1},
        {"/Dev/Time", 0x0600, 1},
        {"/TvxVersion", 0x0B00, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ResourceId id;
        ASSERT_EQ(tree.getResourceByPath(c.path, id, ClientId{}, false), 200u);
        EXPECT_EQ(id.getLocalResourceId(), c.id);
        EXPECT_EQ(id.getExecutionContextId(), c.context);
        char path[internal::ResourceTree::kPathBufferSize];
        // The way back: the id found above must lead to the path it came from. Letter case is
        // ignored because two spellings in the table share one id, and the tree can return one of
        // them.
        ASSERT_EQ(tree.getFullResourcePath(c.id, path), 200u);
        EXPECT_TRUE(equalsNoCase(path, c.path)) << path;
    }
    // The net resource as the routing notifications name it.
    ResourceId net;
    ASSERT_EQ(tree.getResourceByPath("Net", net, ClientId{}, false), 200u);
    // Built from the local id, 0 and the context. The local id 0x0100 fills the upper 16 bits of
    // the 32-bit form.
    EXPECT_EQ(static_cast<std::uint32_t>(
                  ResourceId(net.getLocalResourceId(), 0, net.getExecutionContextId())),
              0x0100000Fu);
}

TEST_F(LtMetadataTreeTest, OperationsAndTheirResponses) {
    ResourceMetadata resource;
    internal::ResourceSubscriptionData data;
    // /Net: GET, SUBSCRIBE and UNSUBSCRIBE; the notification carries a serial with two
    // parameters (type and lattice id).
    ASSERT_EQ(tree.getResourceById(0x0100, resource, data), 200u);
    // An operation list has one slot for each operation kind, holding an operation id or kNone
    // where the resource does not offer it. Here GET is present and PUT is not.
    const metadata::OperationList* operations =
        LtMetadata.getOperationListById(resource.getMetadataDescriptor()->operationListId);
    ASSERT_NE(operations, nullptr);
    EXPECT_NE(operations->operations[metadata::OPERATION_GET], kNone);
    EXPECT_EQ(operations->operations[metadata::OPERATION_PUT], kNone);
    const metadata::Operation* subscribe =
        LtMetadata.getOperationById(operations->operations[metadata::OPERATION_SUBSCRIBE]);
    ASSERT_NE(subscribe, nullptr);
    EXPECT_EQ(subscribe->type, metadata::OPERATION_SUBSCRIBE);
    EXPECT_EQ(subscribe->securityMask, 1u);
    const std::uint16_t* responses = LtMetadata.getResponseListById(subscribe->responseListId);
    ASSERT_NE(responses, nullptr);
    const metadata::Response* notification = LtMetadata.getResponseById(responses[1]);
    ASSERT_NE(notification, nullptr);
    ASSERT_TRUE(notification->isNotification());
    EXPECT_EQ(notification->dataTypeId, STRING);
    // Parameter lists end with kNone, so finding it in slot 2 proves that there are exactly two
    // parameters.
    const std::uint16_t* parameters =
        LtMetadata.getParameterListById(notification->getNotificationParameterListId());
    ASSERT_NE(parameters, nullptr);
    EXPECT_EQ(LtMetadata.getParameterById(parameters[1])->dataTypeId, UINT8);
    EXPECT_EQ(parameters[2], kNone);

    // /FirmwareBinary: two optional parameters, a 16-bit chunk size and a 32-bit position, and
    // a byte stream answer.
    ASSERT_EQ(tree.getResourceById(0x0400, resource, data), 200u);
    const metadata::Operation* get = LtMetadata.getOperationById(
        LtMetadata.getOperationListById(resource.getMetadataDescriptor()->operationListId)
            ->operations[metadata::OPERATION_GET]);
    ASSERT_NE(get, nullptr);
    const std::uint16_t* list = LtMetadata.getParameterListById(get->parameterListId);
    ASSERT_NE(list, nullptr);
    // In list order: chunkSize is the 16-bit one, position the 32-bit one. A required value of 0
    // marks them as optional.
    const std::uint16_t types[] = {UINT16, UINT32};
    for (int i = 0; i < 2; ++i) {
        const metadata::Parameter* parameter = LtMetadata.getParameterById(list[i]);
        EXPECT_EQ(parameter->required, 0);
        EXPECT_EQ(parameter->dataTypeId, types[i]);
    }
    EXPECT_STREQ(LtMetadata.getString(LtMetadata.getParameterById(list[0])->nameId), "chunkSize");
    EXPECT_STREQ(LtMetadata.getString(LtMetadata.getParameterById(list[1])->nameId), "position");
    EXPECT_EQ(LtMetadata.getResponseById(LtMetadata.getResponseListById(get->responseListId)[1])
                  ->dataTypeId,
              metadata::kByteStreamDataTypeId);

    // Every operation is guarded by the one security tag.
    const metadata::Header* header = LtMetadata.getHeader();
    // Operation ids run without gaps from 0 to operationCount - 1, so the loop can use its index
    // as the id. Mask 1 has just bit 0 set, which goes with tag 0 being the single tag.
    for (std::uint16_t i = 0; i < header->operationCount; ++i) {
        EXPECT_EQ(LtMetadata.getOperationById(i)->securityMask, 1u);
    }
    ASSERT_NE(LtMetadata.getSecurityTagById(0), nullptr);
    EXPECT_EQ(LtMetadata.getSecurityTagById(1), nullptr);
}

TEST(LtMetadataTest, DataTypesAndEnumerations) {
    std::uint16_t id = 0;
    const metadata::DataType* byteStream = LtMetadata.getDataTypeByName("bytestream", id);
    ASSERT_NE(byteStream, nullptr);
    EXPECT_EQ(id, metadata::kByteStreamDataTypeId);
    EXPECT_EQ(LtMetadata.getDataType(byteStream->getTargetId())->getValueType(), 14);
    EXPECT_EQ(byteStream->getTargetId(), 14);

    ASSERT_NE(LtMetadata.getDataTypeByName("OperationType", id), nullptr);
    // The name leads to a type that points on to the enumeration; the items hang on that target
    // type.
    const std::uint16_t enumeration = LtMetadata.getDataType(id)->getTargetId();
    // Starts at -1, so a lookup that reported success without writing a value would be caught.
    std::int32_t value = -1;
    EXPECT_TRUE(LtMetadata.findEnumerationItemValueByName(enumeration, "subscribe", value));
    EXPECT_EQ(value, 4);
    EXPECT_TRUE(
        LtMetadata
            .getEnumerationItemList(LtMetadata.getDataType(enumeration)->getEnumerationListId())
            .isCompact());
    // A number that no item has gives null instead of a name.
    EXPECT_EQ(LtMetadata.findEnumerationItemNameByValue(enumeration, -1), nullptr);

    // Records at the ids their values carry.
    const std::pair<std::uint16_t, const char*> records[] = {{34, "id"},
                                                             {35, "id"},
                                                             {37, "id"},
                                                             {38, "id"},
                                                             {39, "id"},
                                                             {41, "nameId"},
                                                             {42, "nameId"},
                                                             {43, "id"},
                                                             {44, "id"},
                                                             {45, "id"},
                                                             {265, "name"},
                                                             {266, "subscriptions"},
                                                             {269, "serialNumber"},
                                                             {271, "version"},
                                                             {275, "name"},
                                                             {276, "modules"}};
    for (const auto& [typeId, firstProperty] : records) {
        SCOPED_TRACE(typeId);
        const metadata::DataType* type = LtMetadata.getDataType(typeId);
        ASSERT_NE(type, nullptr);
        ASSERT_EQ(type->kind, metadata::KIND_STRUCTURE);
        const std::uint16_t* properties = LtMetadata.getPropertyList(type->getPropertyListId());
        ASSERT_NE(properties, nullptr);
        EXPECT_STREQ(LtMetadata.getString(LtMetadata.getProperty(properties[0])->nameId),
                     firstProperty);
    }
}

// The stored layouts must agree with what the middleware computes from the types, since the
// native structure serializer trusts them.
TEST(LtMetadataTest, StoredLayoutsMatchTheComputedOnes) {
    const metadata::Header* header = LtMetadata.getHeader();
    int structures = 0;
    for (std::uint16_t index = 0; index < header->dataTypeCount; ++index) {
        std::uint16_t id = 0;
        const metadata::DataType* type = LtMetadata.getDataTypeByIndex(index, id);
        ASSERT_NE(type, nullptr);
        SCOPED_TRACE(id);
        if (type->kind == metadata::KIND_STRUCTURE) {
            ++structures;
            std::uint32_t size = 0;
            std::uint8_t alignment = 0;
            ASSERT_TRUE(calculateDataTypeSizeAndAlignment(LtMetadata, *type, size, alignment));
            // A layout is packed: the size from bit 6 up, the alignment less one in bits 3 to 5,
            // and in bit 2 whether the size is fixed. A fixed structure of 12 bytes with alignment
            // 4 is 12 * 64 + 3 * 8 + 4 = 796.
            EXPECT_EQ(type->getLayout() >> 6, size);
            EXPECT_EQ(((type->getLayout() >> 3) & 7) + 1, alignment);
            EXPECT_EQ((type->getLayout() & 4) != 0, isFixedSize(LtMetadata, *type));
            for (const std::uint16_t* p = LtMetadata.getPropertyList(type->getPropertyListId());
                 *p != kNone; ++p) {
                const metadata::Property* property = LtMetadata.getProperty(*p);
                const metadata::DataType* propertyType =
                    LtMetadata.getDataType(property->dataTypeId);
                ASSERT_NE(propertyType, nullptr);
                ASSERT_TRUE(property->isInlineStorage());
                // Reuses size and alignment for the property's type, so the comparisons for the
                // structure itself must come before this loop.
                ASSERT_TRUE(
                    calculateDataTypeSizeAndAlignment(LtMetadata, *propertyType, size, alignment));
                // Property flags are packed like a layout, with size, alignment and the fixed bit
                // of the property's own type.
                EXPECT_EQ(property->flags >> 6, size);
                EXPECT_EQ(((property->flags >> 3) & 7) + 1, alignment);
                EXPECT_EQ((property->flags & 4) != 0, isFixedSize(LtMetadata, *propertyType));
            }
        } else if (type->kind == metadata::KIND_ARRAY) {
            // The layout of an array describes one element and not the whole array, so the
            // element's type is measured.
            const metadata::DataType* element = LtMetadata.getDataType(type->getElementTypeId());
            ASSERT_NE(element, nullptr);
            std::uint32_t size = 0;
            std::uint8_t alignment = 0;
            ASSERT_TRUE(calculateDataTypeSizeAndAlignment(LtMetadata, *element, size, alignment));
            EXPECT_EQ(type->getLayout() >> 6, size);
            EXPECT_EQ(((type->getLayout() >> 3) & 7) + 1, alignment);
        }
    }
    // Without this, a walk that met no structures would pass with nothing compared.
    EXPECT_GT(structures, 20);
}

}  // namespace
}  // namespace lattice
