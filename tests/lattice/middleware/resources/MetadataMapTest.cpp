/*
 * Exercises MetadataMap as the reader and validator of binary metadata. TestBlob assembles tables
 * freely, so a test can break one record and still have a matching checksum, while MetadataBuilder
 * supplies the well-formed blob for the owning map. Validation happens on construction and
 * isValid() reports it: 200 for accepted, 400 for malformed and 505 for a foreign magic. Lookups
 * are tested on one shared blob, whose hand-numbered ids must stay in step with the order in which
 * its records are pushed.
 */
#include "lattice/middleware/metadata/MetadataMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "lattice/middleware/metadata/MetadataTestBlob.h"
#include "lattice/middleware/resources/MetadataBuilder.h"

namespace lattice {
namespace {

using metadata::kNone;
using test::TestBlob;

// Up to four bytes merely fill the 32-bit register, so "abc" and "abcd" come back as their own
// bytes, the first one highest. Reduction starts with the fifth byte. crc32Add continues from an
// earlier result by one byte, which lets a checksum be built in pieces.
TEST(MetadataMapTest, CrcIsThePlainShiftRegisterRemainder) {
    EXPECT_EQ(crc32("abc", 3), 0x00616263u);
    EXPECT_EQ(crc32("abcd", 4), 0x61626364u);
    // The remainder of the message polynomial alone, without augmentation or inversion.
    EXPECT_EQ(crc32("123456789", 9), 0xCCBD34E2u);
    EXPECT_EQ(crc32Add(crc32("12345678", 8), '9'), 0xCCBD34E2u);
    EXPECT_EQ(crc32("", 0), 0u);
}

// A blob with built-in types, a named type "ByteStream" at id 13, an enumeration with a compact
// list reached through the named type "OperationType", and one security tag.
TestBlob builtinLikeBlob() {
    // Type ids here equal positions in dataTypes, since there is a single group. Inserting a
    // record shifts the ids after it and breaks both the references below and the numbers in the
    // tests.
    TestBlob blob;
    const std::uint16_t empty = blob.addString("");
    blob.addBuiltinTypes();
    const std::uint16_t byteStream = blob.addString("ByteStream");
    blob.dataTypes.push_back({metadata::KIND_NAMED, 0, byteStream, 14});  // id 13
    blob.dataTypes.push_back({metadata::KIND_SCALAR, 0, 14, 0x000C});     // id 14
    // A compact list stores names alone, and an item's value is its position: GET is 0, SUBSCRIBE
    // is 4 and UNSUBSCRIBE is 5. The kNone pushed after the loop ends the list.
    for (const char* name : {"GET", "PUT", "POST", "DELETE", "SUBSCRIBE", "UNSUBSCRIBE"}) {
        blob.compactLists.push_back(blob.addString(name));
    }
    blob.compactLists.push_back(kNone);
    blob.dataTypes.push_back({metadata::KIND_ENUMERATION, 0, 3, 0});  // id 15, base uint8
    const std::uint16_t operationType = blob.addString("OperationType");
    blob.dataTypes.push_back({metadata::KIND_NAMED, 0, operationType, 15});  // id 16
    // Full items carry explicit values, so they may be negative or exceed 16 bits. An item named
    // kNone ends the list.
    blob.items.push_back({blob.addString("low"), 0, -5});
    blob.items.push_back({blob.addString("high"), 0, 70000});
    blob.items.push_back({kNone, 0, 0});
    // List ids run through the compact entries first and continue with the items. Six names and a
    // terminator occupy 0 to 6, so 7 is the first item.
    blob.dataTypes.push_back({metadata::KIND_ENUMERATION, 0, 6, 7});  // id 17: item list 0
    // The group ends at 18: thirteen built-in types plus the five pushed here.
    blob.dataTypeGroups = {0, 18};
    blob.securityTags = {blob.addString("admin")};
    blob.resources.push_back({empty, 0x1E, 0, kNone, kNone, kNone, kNone, kNone});
    blob.resourceGroups = {0, 1};
    return blob;
}

TEST(MetadataMapTest, LookupsOfABuiltinLikeBlob) {
    const std::vector<std::uint32_t> words = builtinLikeBlob().build();
    MetadataMap map(words.data(), words.size() * 4);
    ASSERT_EQ(map.isValid(), 200u);

    EXPECT_STREQ(map.getString(0), "");
    EXPECT_EQ(map.getString(kNone), nullptr);
    // The area's length is the first offset outside it.
    EXPECT_EQ(map.getString(map.getHeader()->stringAreaLength), nullptr);

    std::uint16_t id = 0;
    // Names match regardless of case but in full, so the shortened "ByteStrea" finds nothing. The
    // id is returned through the second argument.
    ASSERT_NE(map.getDataTypeByName("bytestream", id), nullptr);
    EXPECT_EQ(id, 13);
    EXPECT_EQ(map.getDataTypeByName("GET", id), nullptr) << "enumeration items are no types";
    EXPECT_EQ(map.getDataTypeByName("ByteStrea", id), nullptr);

    std::int32_t value = -1;
    // The id is replaced by that of the type found: 16 is a name for 15, and the search stops
    // there because 15 is an enumeration.
    std::uint16_t enumeration = 16;
    ASSERT_NE(map.getEnumOrBaseDataType(enumeration), nullptr);
    EXPECT_EQ(enumeration, 15);
    EXPECT_TRUE(map.findEnumerationItemValueByName(enumeration, "subscribe", value));
    EXPECT_EQ(value, 4);
    EXPECT_FALSE(map.findEnumerationItemValueByName(enumeration, "SUBSCRIBED", value));
    EXPECT_STREQ(map.findEnumerationItemNameByValue(enumeration, 5), "UNSUBSCRIBE");
    EXPECT_EQ(map.findEnumerationItemNameByValue(enumeration, -1), nullptr);
    EXPECT_EQ(map.findEnumerationItemNameByValue(enumeration, 6), nullptr);
    EXPECT_TRUE(map.findEnumerationItemValueByName(17, "HIGH", value));
    EXPECT_EQ(value, 70000);
    EXPECT_STREQ(map.findEnumerationItemNameByValue(17, -5), "low");

    const metadata::EnumerationItemList compact = map.getEnumerationItemList(0);
    EXPECT_TRUE(compact.isCompact());
    // The word holds the item count times two, plus one for a compact list. The terminator is not
    // counted, which gives 13 here and 4 for the two full items.
    EXPECT_EQ(compact.word, 6u * 2 + 1);
    EXPECT_EQ(map.getEnumerationItemList(7).word, 2u * 2);
    // Seven compact entries and three items make 10 the first id past both areas.
    EXPECT_EQ(map.getEnumerationItemList(10).first, nullptr);

    id = 13;
    // Type 13 refers to scalar 14, yet it is returned as it is.
    EXPECT_EQ(map.getBaseDataType(id)->kind, metadata::KIND_NAMED) << "stops at 13";
    EXPECT_EQ(id, 13);
    // Here the whole chain is followed, from the name 16 through the enumeration 15 to its base
    // type 3.
    id = 16;
    const metadata::DataType* base = map.getBaseDataType(id);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(base->getValueType(), UINT8);

    EXPECT_EQ(map.getSecurityTagById(255), nullptr);
    ASSERT_NE(map.getSecurityTagById(0), nullptr);
    EXPECT_STREQ(map.getString(map.getSecurityTagById(0)->nameId), "admin");
    EXPECT_EQ(map.getSecurityTagById(1), nullptr);
}

TEST(MetadataMapTest, ValidationRefusesBadEnvelopes) {
    std::vector<std::uint32_t> words = builtinLikeBlob().build();
    const std::size_t size = words.size() * 4;
    EXPECT_EQ(MetadataMap(nullptr, 0).isValid(), 400u);
    // 119 is one byte short of the header, and 122 is long enough for it but no multiple of four.
    EXPECT_EQ(MetadataMap(words.data(), 119).isValid(), 400u);
    EXPECT_EQ(MetadataMap(words.data(), 122).isValid(), 400u);

    // The extra word makes room for moving the blob by one byte. Its contents stay intact, so the
    // misaligned address is what gets refused.
    std::vector<std::uint32_t> shifted(words.size() + 1);
    auto* odd = reinterpret_cast<std::uint8_t*>(shifted.data()) + 1;
    std::memcpy(odd, words.data(), size);
    EXPECT_EQ(MetadataMap(reinterpret_cast<const std::uint32_t*>(odd), size).isValid(), 400u);

    std::vector<std::uint32_t> changed = words;
    reinterpret_cast<std::uint8_t*>(changed.data())[size - 3] ^= 1;
    EXPECT_EQ(MetadataMap(changed.data(), size).isValid(), 400u);

    std::vector<std::uint32_t> magic = words;
    reinterpret_cast<std::uint8_t*>(magic.data())[0] = 'X';
    // This also spoils the checksum, which is not updated. The answer is still 505 rather than
    // 400, so the magic is judged first.
    reinterpret_cast<std::uint8_t*>(magic.data())[20] ^= 1;
    EXPECT_EQ(MetadataMap(magic.data(), size).isValid(), 505u);
    EXPECT_EQ(MetadataMap(magic.data(), size).getString(0), nullptr);

    // A size field 4 larger than the buffer, with a CRC made for it.
    std::vector<std::uint32_t> longer = words;
    // Word 1 is the size field. Without signing again, the checksum would already refuse the blob
    // and the size comparison would go untested.
    longer[1] += 4;
    TestBlob::resign(longer);
    EXPECT_EQ(MetadataMap(longer.data(), size).isValid(), 400u);
}

// Blobs whose CRC is right but whose records point outside their tables are refused, and what
// the format allows is still accepted.
TEST(MetadataMapTest, RecordsAreBoundsCheckedWhenTheBlobIsRead) {
    using Change = std::function<void(TestBlob&)>;
    struct Case {
        const char* what;
        Change change;
        Result expected;
    };
    // Adds one child below the root and links both directions. Cases that need a loop start from
    // this valid tree and redirect a single link, so the loop is the reason for the refusal.
    auto withTree = [](TestBlob& b) {
        const std::uint16_t name = b.addString("a");
        b.resources.push_back({name, 0, 0, 0x0000, kNone, kNone, kNone, kNone});  // 0x0001
        b.resources[0].firstChildId = 0x0001;
        b.resourceGroups = {0, 2};
    };
    // Where a limit is tested, the bad value is often the first one outside: string id
    // strings.size(), group end 19 for 18 types, list id 10. Operation list 0 is refused too,
    // because the blob has no such lists.
    const Case cases[] = {
        {"unchanged", [](TestBlob&) {}, 200},
        {"resource tree", withTree, 200},
        {"string area without final NUL", [](TestBlob& b) { b.strings.push_back('x'); }, 400},
        {"compact list without terminator", [](TestBlob& b) { b.compactLists.pop_back(); }, 400},
        {"item list without terminator", [](TestBlob& b) { b.items.pop_back(); }, 400},
        {"string id beyond the area",
         [](TestBlob& b) { b.dataTypes[13].field1 = static_cast<std::uint16_t>(b.strings.size()); },
         400},
        {"group table beyond the types", [](TestBlob& b) { b.dataTypeGroups[1] = 19; }, 400},
        {"group table falling",
         [](TestBlob& b) {
             b.dataTypeGroups = {5, 4, 18};
         },
         400},
        {"enumeration list beyond the areas", [](TestBlob& b) { b.dataTypes[17].field2 = 10; },
         400},
        {"resource operation list beyond the table",
         [](TestBlob& b) { b.resources[0].operationListId = 0; }, 400},
        {"resource parent beyond the table", [](TestBlob& b) { b.resources[0].parentId = 0x0005; },
         400},
        {"child loop",
         [&](TestBlob& b) {
             // Going down from the root leads to resource 1 and back to the root, so a walk over
             // the children would not end.
             withTree(b);
             b.resources[1].firstChildId = 0x0000;
         },
         400},
        {"sibling of itself",
         [&](TestBlob& b) {
             withTree(b);
             b.resources[1].nextSiblingId = 0x0001;
         },
         400},
        {"parent loop",
         [&](TestBlob& b) {
             withTree(b);
             b.resources[0].parentId = 0x0001;
         },
         400},
        {"mount point without a declared mount", [](TestBlob& b) { b.resources[0].flags = 0x01; },
         400},
        {"declared mount point",
         [](TestBlob& b) {
             // With flag 0x01 set, firstChildId is a mount index instead of a resource id and must
             // be below mountPointCount.
             b.resources[0].flags = 0x01;
             b.resources[0].firstChildId = 0;  // mount index 0
             b.mountPointCount = 1;
         },
         200},
        {"notification list beyond the area",
         [](TestBlob& b) {
             b.responses.push_back({static_cast<std::uint16_t>(3 * 2 + 1), 0});
         },
         400},
        {"no notification list",
         [](TestBlob& b) {
             b.responses.push_back({0xFFFF, 0});
         },
         200},
    };
    for (const Case& c : cases) {
        // Every case changes a fresh blob, so no change leaks into the next one.
        TestBlob blob = builtinLikeBlob();
        c.change(blob);
        const std::vector<std::uint32_t> words = blob.build();
        EXPECT_EQ(MetadataMap(words.data(), words.size() * 4).isValid(), c.expected) << c.what;
    }

    // A table offset pointing past the end, CRC made to match.
    std::vector<std::uint32_t> words = builtinLikeBlob().build();
    // Byte 36 is offset slot 6, (36 - 12) / 4, which locates the data types. Six bytes before the
    // end there is room for one record, while the table has 18.
    words[36 / 4] = static_cast<std::uint32_t>(words.size() * 4 - 6);
    TestBlob::resign(words);
    EXPECT_EQ(MetadataMap(words.data(), words.size() * 4).isValid(), 400u);
}

TEST(MetadataMapTest, DynamicMapOwnsItsBlob) {
    MetadataBuilder builder(1);
    builder.addRoot();
    std::unique_ptr<DynamicMetadataMap> map = builder.finish();
    ASSERT_EQ(map->isValid(), 200u);
    EXPECT_EQ(map->getHash(), map->getHeader()->crc);
    // Freed by the map; the sanitizer build reports a leak otherwise.
}

}  // namespace
}  // namespace lattice
