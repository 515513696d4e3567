/*
 * Checks that the strings of a service's metadata can still be read by byte offset once they are
 * converted into a client container. convert() lays the names out in a blob, builds the file and
 * converts it, and hands back the raw string area beside the container. Each test can then compare
 * the container's answer with a plain C read at the same offset. One test walks a small area
 * completely, the other bounds the memory kept for a long name.
 */
#include "lattice/client/MetadataContainer.h"
#include "lattice/glue/LtService.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/metadata/MetadataTestBlob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A service's metadata file whose string area holds the names, and what it converts into.
struct Converted {
    std::vector<std::uint32_t> words;
    std::string area;
    std::shared_ptr<ltclient::MetadataContainer> container;
};

Converted convert(const std::vector<std::string>& names) {
    lattice::test::TestBlob blob;
    for (const auto& name : names) blob.addString(name.c_str());
    Converted converted;
    converted.words = blob.build();
    converted.area = blob.strings;
    const lattice::MetadataMap map(converted.words.data(),
                                   static_cast<std::uint32_t>(converted.words.size() * 4));
    EXPECT_EQ(lattice::kOk, map.isValid());
    KDX::LtService::ContextResources contexts;
    converted.container = KDX::LtService::metadataMapToContainer(nullptr, map, contexts);
    return converted;
}

}  // namespace

TEST(LtServiceMetadata, EveryOffsetOfTheStringAreaReadsTheTextFromThere) {
    // As each id read before: the area from its offset to the next NUL, one string each.
    const auto converted = convert({"main", "", "x", "{m}", "ModeName", "", "count"});
    const auto& area = converted.area;
    for (std::size_t offset = 0; offset < area.size(); ++offset) {
        EXPECT_STREQ(area.c_str() + offset, converted.container->getString(offset)) << offset;
        std::string text;
        // get() reports false where the offset is on a NUL, such as 4 behind "main", and the text
        // is then empty.
        EXPECT_EQ(area[offset] != '\0', converted.container->get(offset, text));
        EXPECT_EQ(std::string(area.c_str() + offset), text);
    }
    // One past the last byte still reads as empty text.
    EXPECT_STREQ("", converted.container->getString(area.size()));
}

TEST(LtServiceMetadata, ALongNameIsKeptOnceForAllOfItsOffsets) {
    const std::string name(65000, 'n');
    const auto converted = convert({"a", name, "b"});
    const auto& strings = *converted.container;
    const std::size_t fileBytes = converted.words.size() * 4;
    // A copy of each tail would keep 2 GB.
    EXPECT_GE(2 * fileBytes, strings.keptStringBytes());
    const auto& area = converted.area;
    for (std::size_t offset = 0; offset < area.size(); offset += 997) {
        EXPECT_EQ(std::strlen(area.c_str() + offset), std::strlen(strings.getString(offset)));
        EXPECT_EQ(area[offset], strings.getString(offset)[0]);
    }
    // "a" and its NUL fill offsets 0 and 1, so the name runs from 2 to 65001, its NUL is at 65002
    // and "b" follows at 65003.
    EXPECT_STREQ(name.c_str(), strings.getString(2));
    EXPECT_STREQ("n", strings.getString(65001));
    EXPECT_STREQ("b", strings.getString(65003));
}
