/*
 * Exercises path lookup, mounting and full-path building against a small metadata map made by
 * hand. The map is built first, a subtree wraps it, and the fixture mounts that subtree at the
 * root. A lookup then walks the path segment by segment; values matched by path parameters go into
 * the cache, and the returned id carries an instance number that leads back to them. Instances are
 * counted per client, so a cached entry is read back with the client that made the lookup. A
 * further map mounted in the same tree needs another API id, or 0, to be accepted.
 */
#include "lattice/middleware/resources/ResourceTree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lattice/middleware/resources/MetadataBuilder.h"
#include "lattice/middleware/resources/PathParameterCache.h"

namespace lattice {
namespace {

using internal::ResourceSubscriptionData;
using internal::ResourceSubtree;
using internal::ResourceTree;
using metadata::kNone;

// /a, /a/{index} (int32), /a/{index}/b, /a/7, /mode/{m} (int32 enumeration with values)
struct SampleMetadata {
    explicit SampleMetadata(std::uint8_t apiId) : builder(apiId) {
        const std::uint16_t index = builder.addParameter(builder.addString("index"), true, INT32);
        // Each item pairs a name with its value, so the segments "five" and "5" both stand for the
        // value 5, while 2 belongs to no item and must not match.
        const metadata::EnumerationItem items[] = {{builder.addString("one"), 0, 1},
                                                   {builder.addString("five"), 0, 5}};
        const std::uint16_t modes =
            builder.addEnumerationDataType(INT32, builder.addEnumerationItemList(2, items));
        const std::uint16_t mode = builder.addParameter(builder.addString("m"), true, modes);
        root = builder.addRoot();
        a = builder.addResource(builder.addString("a"), 2, root, kNone, 0, kNone);
        param = builder.addResource(builder.addString("{index}"), 2, a, kNone, 1, index);
        // The parameter count covers the whole path down to the node. "b" therefore has count 1
        // although it defines no parameter itself (kNone): the one it counts is {index} of its
        // parent.
        b = builder.addResource(builder.addString("b"), 2, param, kNone, 1, kNone);
        // Added after {index} on purpose: "7" is also a valid int32, so "/a/7" could match either
        // sibling, and the lookup has to prefer the static one.
        seven = builder.addResource(builder.addString("7"), 2, a, kNone, 0, kNone);
        const std::uint16_t modeNode =
            builder.addResource(builder.addString("mode"), 2, root, kNone, 0, kNone);
        modeParam = builder.addResource(builder.addString("{m}"), 2, modeNode, kNone, 1, mode);
        map = builder.finish();
    }
    MetadataBuilder builder;
    std::uint16_t root, a, param, b, seven, modeParam;
    std::unique_ptr<DynamicMetadataMap> map;
};

// Members are initialized in declaration order, which matters here: the tree takes the cache's
// address, and the subtree is built from the sample's finished map. Moving subtree above sample
// would dereference a map that does not exist yet.
class ResourceTreeTest : public ::testing::Test {
protected:
    ResourceTreeTest() : sample(1), subtree(*sample.map, 2048, 1024) {
        EXPECT_EQ(tree.addSubtree(0, subtree), 200u);
    }

    // With resolve set, a segment is matched against a parameter's type and its value is cached.
    // Without it, the segment has to be the placeholder text itself, such as "{index}".
    Result lookup(const char* path, ResourceId& id, bool resolve = true) {
        return tree.getResourceByPath(path, id, client, resolve);
    }

    PathParameterCache cache{16};
    ResourceTree tree{&cache};
    SampleMetadata sample;
    ResourceSubtree subtree;
    ClientId client{5, 0, 1};
};

TEST_F(ResourceTreeTest, PathsResolveThroughAnInt32PathParameter) {
    ResourceId id;
    ASSERT_EQ(lookup("/a/3/b", id), 200u);
    EXPECT_EQ(id.getLocalResourceId(), sample.b);
    EXPECT_EQ(id.getExecutionContextId(), 2);
    EXPECT_EQ(id.getLatticeId(), 0);
    EXPECT_EQ(id.getInstance(), 0);
    const PathParameterCacheEntry* entry = cache.getEntry(client, id);
    ASSERT_NE(entry, nullptr);
    // The path has one parameter, so only slot 0 is filled; the next slot holds the marker for an
    // unused value.
    EXPECT_EQ(entry->mValues[0], 3);
    EXPECT_EQ(entry->mValues[1], PathParameterCacheEntry::kEmptyValue);

    ResourceId again;
    // Matching ignores case and the leading slash is optional. The value 3 is already cached for
    // this client and resource, so instance 0 comes back instead of a new one.
    ASSERT_EQ(lookup("A/3/B", again), 200u);
    EXPECT_EQ(again, id) << "same values share one instance";
    ASSERT_EQ(lookup("/a/-4/b", again), 200u);
    EXPECT_EQ(again.getInstance(), 1);
    ASSERT_EQ(lookup("/a//b", again), 200u);
    EXPECT_EQ(cache.getEntry(client, again)->mValues[0], 0) << "an empty segment reads 0";

    // "x3" is no int32, so the parameter does not match; a failed lookup also overwrites the id
    // with the invalid one.
    EXPECT_EQ(lookup("/a/x3/b", id), 404u);
    EXPECT_EQ(id, ResourceId(ID_INVALID_RESOURCE));
    // Here 3 matches {index} before "c" fails, so the lookup must give up what it bound on the
    // way. The three entries still in use are those for 3, -4 and 0.
    EXPECT_EQ(lookup("/a/3/c", id), 404u);
    EXPECT_EQ(cache.getPool().getUsed(), 3u) << "failed lookups release their entry";

    ASSERT_EQ(lookup("/a/7", id), 200u);
    EXPECT_EQ(id.getLocalResourceId(), sample.seven) << "a static sibling listed first wins";
    EXPECT_EQ(id.getInstance(), ResourceId::kNoInstance);

    // Unresolved lookup takes the placeholder literally, so the same call with "3" in its place
    // finds nothing.
    ASSERT_EQ(lookup("/a/{index}/b", id, false), 200u);
    EXPECT_EQ(id.getLocalResourceId(), sample.b);
    EXPECT_EQ(lookup("/a/3/b", id, false), 404u);
}

TEST_F(ResourceTreeTest, RootMissingAndTrailingSlashPaths) {
    ResourceId id;
    EXPECT_EQ(lookup("", id), 200u);
    EXPECT_EQ(id, ResourceId(ID_ROOT_RESOURCE));
    EXPECT_EQ(lookup("/", id), 200u);
    EXPECT_EQ(id, ResourceId(ID_ROOT_RESOURCE));
    // A null path is an error, unlike the empty path, which names the root.
    EXPECT_EQ(lookup(nullptr, id), 404u);
    // The trailing slash adds an empty segment. "7" has no child to take it, whereas directly
    // under "a" it is read as {index} with value 0.
    EXPECT_EQ(lookup("/a/7/", id), 404u);
    EXPECT_EQ(lookup("/a/", id), 200u) << "an int32 parameter takes the empty segment as 0";
    EXPECT_EQ(lookup("/ab", id), 404u);
}

TEST_F(ResourceTreeTest, EnumerationParametersMatchByNameOrValue) {
    ResourceId byName, byValue, id;
    ASSERT_EQ(lookup("/mode/FIVE", byName), 200u);
    // Name and number lead to the same stored value 5, hence to the same instance and equal ids.
    // The name is matched without regard to case.
    ASSERT_EQ(lookup("/mode/5", byValue), 200u);
    EXPECT_EQ(byName, byValue);
    EXPECT_EQ(cache.getEntry(client, byName)->mValues[0], 5);
    EXPECT_EQ(lookup("/mode/2", id), 404u);
    // An enumeration does not take the empty segment as 0, in contrast to a plain int32 parameter.
    EXPECT_EQ(lookup("/mode/", id), 404u);
}

TEST_F(ResourceTreeTest, CacheFullAndInstancesExhausted) {
    // Room for a single entry: the value 1 takes it, and the value 2 then finds the cache full.
    PathParameterCache small{1};
    ResourceTree tree2{&small};
    ResourceSubtree other(*sample.map, 16, 16);
    ASSERT_EQ(tree2.addSubtree(0, other), 200u);
    ResourceId id;
    ASSERT_EQ(tree2.getResourceByPath("/a/1/b", id, client, true), 200u);
    EXPECT_EQ(tree2.getResourceByPath("/a/2/b", id, client, true), 507u);
    EXPECT_EQ(id.getLocalResourceId(), sample.b) << "resolved, without an instance";

    // Values 101 to 114 take instances 0 to 13 and 115 takes 14, the last one. The value 116 is
    // refused although the fixture's cache holds 16 entries and only 15 are used. Another client
    // gets the sixteenth entry for the same path, which shows that the limit applies per client.
    for (int i = 1; i < 15; ++i) {
        ASSERT_EQ(lookup(("/a/" + std::to_string(100 + i) + "/b").c_str(), id), 200u);
    }
    ASSERT_EQ(lookup("/a/115/b", id), 200u);
    EXPECT_EQ(id.getInstance(), 14);
    EXPECT_EQ(lookup("/a/116/b", id), 507u);
    EXPECT_EQ(tree.getResourceByPath("/a/116/b", id, ClientId(6, 0, 1), true), 200u);
}

TEST_F(ResourceTreeTest, MountingChecksApiIds) {
    SampleMetadata clash(1);
    ResourceSubtree clashing(*clash.map, 16, 16);
    EXPECT_EQ(tree.addSubtree(0, clashing), 416u);
    // This subtree's API id is in use as well, by itself, yet the answer is 400: being mounted
    // already is reported ahead of the id clash.
    EXPECT_EQ(tree.addSubtree(0, subtree), 400u) << "mounted already";

    MetadataBuilder zero1(0), zero2(0);
    zero1.addRoot();
    zero2.addRoot();
    auto map1 = zero1.finish();
    auto map2 = zero2.finish();
    ResourceSubtree s1(*map1, 16, 16), s2(*map2, 16, 16);
    EXPECT_EQ(tree.addSubtree(0, s1), 200u);
    EXPECT_EQ(tree.addSubtree(0, s2), 200u) << "API id 0 is shared";
    // The parent is judged before the API id. The clashing map would give 416 under the root, but
    // here the unsuitable or unknown parent decides the result.
    EXPECT_EQ(tree.addSubtree(sample.a, clashing), 400u) << "not a mount point";
    EXPECT_EQ(tree.addSubtree(0x0950, clashing), 404u);

    EXPECT_EQ(tree.getNextAvailableApiId(), 2);
    // Both maps hold nothing but a root and share API id 0, so the search has to go by the map
    // object and not by its content. That is also why map1 is no longer found after its removal
    // while its twin stays mounted.
    EXPECT_EQ(tree.findSubtree(*map2), &s2);
    EXPECT_EQ(tree.removeSubtree(s1), 200u);
    EXPECT_EQ(tree.findSubtree(*map1), nullptr);
    EXPECT_EQ(tree.removeSubtree(s1), 404u);
}

TEST_F(ResourceTreeTest, FullPathsAndTheirBufferLimit) {
    char buffer[ResourceTree::kPathBufferSize];
    ASSERT_EQ(tree.getFullResourcePath(sample.b, buffer), 200u);
    EXPECT_STREQ(buffer, "/a/{index}/b");
    EXPECT_EQ(tree.getFullResourcePath(0x0177, buffer), 404u);

    // Two nodes of 126 characters fit (254 with slashes); a third level does not.
    MetadataBuilder builder(2);
    // One level is a slash and 126 characters, 127 in all. Two levels make 254, or 255 bytes with
    // the terminator; adding "/x" would need 257.
    const std::string name(126, 'n');
    const std::uint16_t root = builder.addRoot();
    const std::uint16_t first =
        builder.addResource(builder.addString(name.c_str()), 0, root, kNone, 0, kNone);
    const std::uint16_t second =
        builder.addResource(builder.addString(name.c_str()), 0, first, kNone, 0, kNone);
    const std::uint16_t third =
        builder.addResource(builder.addString("x"), 0, second, kNone, 0, kNone);
    auto map = builder.finish();
    ResourceSubtree longNames(*map, 16, 16);
    ASSERT_EQ(tree.addSubtree(0, longNames), 200u);
    ASSERT_EQ(tree.getFullResourcePath(second, buffer), 200u);
    EXPECT_EQ(std::string(buffer), "/" + name + "/" + name);
    EXPECT_EQ(tree.getFullResourcePath(third, buffer), 414u);
    // On overflow the buffer is left as an empty string, not as a truncated path.
    EXPECT_STREQ(buffer, "");
}

TEST_F(ResourceTreeTest, MetadataHashAndSubscriptionData) {
    const std::uint32_t h1 = sample.map->getHash();
    EXPECT_EQ(tree.getMetadataHash(), h1);

    MetadataBuilder builder(2);
    const std::uint16_t root = builder.addRoot();
    builder.addResource(builder.addString("z"), 0, root, kNone, 0, kNone);
    auto map = builder.finish();
    ResourceSubtree second(*map, 16, 16);
    ASSERT_EQ(tree.addSubtree(0, second), 200u);
    const std::uint32_t h2 = map->getHash();
    // A single map gives its own hash unchanged. With the second map mounted, h2 enters after each
    // of the two multiplications, in 32-bit arithmetic that wraps: hashes 1 and 2 would give (1 *
    // 31 + 2) * 31 + 2 = 1025.
    EXPECT_EQ(tree.getMetadataHash(), (h1 * 31 + h2) * 31 + h2);

    ResourceMetadata resource;
    ResourceSubscriptionData data;
    ASSERT_EQ(tree.getResourceById(sample.b, resource, data), 200u);
    EXPECT_EQ(data.mProviderId, kNone);
    EXPECT_EQ(data.mFirstSubscription, kNone);
    EXPECT_STREQ(resource.getName(), "b");
    EXPECT_EQ(resource.getPathParameterCount(), 1);
    // The largest values below the subtree's limits of 2048 and 1024. They must survive the round
    // trip without being cut or mistaken for kNone.
    data.mProviderId = 2047;
    data.mFirstSubscription = 1023;
    // Changing the fields alters only this copy; update() stores it in the tree, which the fresh
    // object below confirms.
    data.update();
    ResourceSubscriptionData reread;
    ASSERT_EQ(tree.getResourceById(sample.b, resource, reread), 200u);
    EXPECT_EQ(reread.mProviderId, 2047);
    EXPECT_EQ(reread.mFirstSubscription, 1023);
    ASSERT_EQ(tree.getResourceById(sample.a, resource, reread), 200u);
    EXPECT_EQ(reread.mProviderId, kNone) << "neighbouring entries untouched";

    std::uint8_t count = 0;
    const metadata::Parameter* parameters[ResourceMetadata::kMaxPathParameters];
    ASSERT_EQ(tree.getResourceById(sample.b, resource, data), 200u);
    ASSERT_TRUE(resource.getPathParameters(count, parameters));
    // The parameter reported for "b" is the one its parent defines, with that parameter's type.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(parameters[0]->dataTypeId, INT32);
    EXPECT_EQ(tree.getResourceById(0x0177, resource, data), 404u);
}

}  // namespace
}  // namespace lattice
