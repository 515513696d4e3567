// Work of descriptors that combine: groups listing a member twice and groups of groups, long
// paths and modifiers, and named arrays whose links meet at one path. Each shape cost time
// exponential in the levels of groups or quadratic in the links; here each costs steps linear
// in what the message and the client gave, proved by the counts the code keeps.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KbemTestUtil.h"
#include "kbem/JsonEncoder.h"
#include "kbem/KbemException.h"
#include "kbem/KflDescriptor.h"
#include "kbem/KflEncoder.h"
#include "kbem/TimelineJsonDecoder.h"
#include "support/LogCapture.h"

using namespace BKFL;
using testsupport::LogCapture;

namespace {

struct Descriptor {
    uint16_t id;
    std::string text;
};

// Groups each listing the one below twice, `levels` of them above descriptor 1 (`leaf`).
// Written from the bottom up, each group is registered once its member is; written from the
// top down, each id is first a path and then becomes the group that lists the next id down,
// so that every group was checked against members that were paths when it was registered.
std::vector<Descriptor> doubledGroups(const std::string& leaf, unsigned levels, bool topDown) {
    std::vector<Descriptor> out{{1, leaf}};
    auto group = [](unsigned id) {
        return "<GRP>" + std::to_string(id - 1) + "," + std::to_string(id - 1) + "\n";
    };
    if (!topDown) {
        for (unsigned id = 2; id <= levels + 1; ++id) out.push_back({uint16_t(id), group(id)});
        return out;
    }
    for (unsigned id = 2; id <= levels + 1; ++id) out.push_back({uint16_t(id), leaf});
    for (unsigned id = levels + 1; id >= 2; --id) out.push_back({uint16_t(id), group(id)});
    return out;
}

size_t bytesOf(const std::vector<Descriptor>& ds) {
    size_t n = 0;
    for (const auto& d : ds) n += d.text.size() + 2;
    return n;
}

std::shared_ptr<KflDescriptor> registryOf(const std::vector<Descriptor>& ds) {
    auto registry = std::make_shared<KflDescriptor>();
    for (const auto& d : ds) {
        auto payload = descriptorPayload(d.id, d.text);
        registry->parseDescriptor(payload.data(), payload.size());
    }
    return registry;
}

bool registerText(KflDescriptor& registry, uint16_t id, const std::string& text) {
    auto payload = descriptorPayload(id, text);
    return registry.parseDescriptor(payload.data(), payload.size());
}

}  // namespace

// The timeline check of one data chunk of the top group: its members are looked at once per
// group, not once per way down to them.
TEST(DescriptorWorkTest, TimelineCheckOfDoubledGroupsIsLinear) {
    LogCapture logs;
    const std::string leaf = "<PTH>Samples.a\n<FRM>uint8\n";
    struct Case {
        unsigned levels;
        bool topDown;
        bool timeline;
    } cases[] = {
        // Bottom up, the groups past the expansion bound are refused: no timeline.
        {40, false, false},
        {64, false, false},
        // Top down every group is registered; all members lie within the walk's 64 levels.
        {40, true, true},
        {64, true, true},
        // One level more than the walk goes.
        {65, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + (c.topDown ? " top down" : " bottom up"));
        MessageBuilder m("0113");
        for (const auto& d : doubledGroups(leaf, c.levels, c.topDown))
            m.chunk(0, descriptorPayload(d.id, d.text));
        m.chunk(uint16_t(c.levels + 1), {7});
        KflDescriptor registry;
        uint64_t work = 0;
        EXPECT_EQ(TimelineJsonDecoder::isValid(registry, m.bytes(), &work), c.timeline);
        EXPECT_LE(work, 4 * (c.levels + 1)) << m.bytes().size() << " bytes";
    }
}

// A registered group whose expansion passes the bound, or that nests too deep, is refused;
// one at the bound is taken.
TEST(DescriptorWorkTest, GroupsPastTheirExpansionBoundAreRefused) {
    LogCapture logs;
    auto registry = registryOf(doubledGroups("<PTH>a.x\n<FRM>uint8\n", 20, false));
    // 2^k members for the group k levels up: 2^10 = kMaxGroupMembers.
    static_assert(KflDescriptor::kMaxGroupMembers == 1024);
    EXPECT_EQ(registry->getDescriptor(11)->type, PathDescriptor::GROUP);
    EXPECT_EQ(registry->getDescriptor(11)->expandedMembers, 1024u);
    EXPECT_EQ(registry->getDescriptor(12), nullptr);
    // The next groups list a refused one: not groups at all.
    EXPECT_NE(registry->getDescriptor(13)->type, PathDescriptor::GROUP);

    // Levels: a chain of single-member groups.
    KflDescriptor chain;
    ASSERT_TRUE(registerText(chain, 1, "<PTH>a\n<FRM>uint8\n"));
    for (uint16_t id = 2; id <= KflDescriptor::kMaxGroupDepth + 2; ++id)
        EXPECT_TRUE(registerText(chain, id, "<GRP>" + std::to_string(id - 1) + "\n"));
    EXPECT_FALSE(registerText(chain, KflDescriptor::kMaxGroupDepth + 3,
                              "<GRP>" + std::to_string(KflDescriptor::kMaxGroupDepth + 2) + "\n"));
}

// The encoders lay out a group's members once per record, as many as the expansion bound
// allows, and expand each group once per registry generation: group slots stay a small
// multiple of what the watch and the client gave.
TEST(DescriptorWorkTest, EncodersLayOutDoubledGroupsLinearly) {
    LogCapture logs;
    std::string element = R"({"a":{"x":1},"b":2})";
    std::string array = "[" + element;
    for (int i = 1; i < 10; ++i) array += "," + element;
    array += "]";
    ASSERT_EQ(array.size(), 201u);
    std::string xml;
    for (int i = 0; i < 150; ++i) xml += "<a><x>1</x></a>";
    for (bool topDown : {false, true}) {
        SCOPED_TRACE(topDown ? "top down" : "bottom up");
        const auto descriptors = doubledGroups("<PTH>a.x\n<FRM>uint8\n", 20, topDown);
        const size_t given = bytesOf(descriptors);
        auto registry = registryOf(descriptors);
        for (const std::string& json : {std::string(R"({"a":{"x":1}})"), array}) {
            SCOPED_TRACE(json);
            JsonEncoder encoder(registry);
            EXPECT_GT(encoder.encode(json, 0), 8u);
            EXPECT_LE(encoder.groupSlots(), 8 * (given + json.size()));
            EXPECT_GT(encoder.groupSlots(), 0u);
        }
        // A second encoder of the same generation expands nothing again.
        const uint64_t expanded = registry->groupExpansionSteps();
        {
            JsonEncoder encoder(registry);
            encoder.encode(array, 0);
        }
        EXPECT_EQ(registry->groupExpansionSteps(), expanded);

        KflEncoder kfl(registry);
        EXPECT_GT(kfl.encode("<a><x>1</x></a>" + std::string(), 0), 8u);
        EXPECT_LE(kfl.groupSlots(), 8 * (given + 16));
        KflEncoder text(registry);
        text.encode(xml, "", 0);
        EXPECT_LE(text.groupSlots(), 8 * (given + xml.size()));
        EXPECT_GT(text.groupSlots(), 0u);
    }
}

// A real group is encoded as before: its members in record order, one record a value set.
TEST(DescriptorWorkTest, NestedGroupsEncodeTheirMembersInOrder) {
    LogCapture logs;
    auto registry = registryOf({{1, "<PTH>s.a\n<FRM>uint8\n"},
                                {2, "<PTH>s.b\n<FRM>uint8\n"},
                                {3, "<GRP>1,2\n"},
                                {4, "<PTH>s.c\n<FRM>uint8\n"},
                                {5, "<GRP>3,4,3\n"}});
    std::vector<uint16_t> expected{1, 2, 4, 1, 2};
    EXPECT_EQ(*registry->expandGroup(registry->getDescriptor(5), nullptr), expected);
    // An old version of the group keeps its own members.
    DescriptorPtr old = registry->getDescriptor(5);
    ASSERT_TRUE(registerText(*registry, 5, "<GRP>4,4\n"));
    EXPECT_EQ(*registry->expandGroup(old, nullptr), expected);
    EXPECT_EQ(*registry->expandGroup(registry->getDescriptor(5), nullptr),
              (std::vector<uint16_t>{4, 4}));
}

// Paths longer than the decoders keep and modifiers past their bound are refused when
// registered; those at the bounds are taken.
TEST(DescriptorWorkTest, LongPathsAndModifiersAreRefusedAtRegistration) {
    LogCapture logs;
    KflDescriptor registry;
    const std::string atBound(KflDescriptor::kMaxPathBytes, 'p');
    EXPECT_TRUE(registerText(registry, 1, "<PTH>" + atBound + "\n<FRM>uint8\n"));
    EXPECT_FALSE(registerText(registry, 2, "<PTH>" + atBound + "q\n<FRM>uint8\n"));
    EXPECT_EQ(registry.getDescriptor(2), nullptr);
    // A long path replacing a short one takes the old one away as well.
    EXPECT_FALSE(registerText(registry, 1, "<PTH>" + atBound + "q\n<FRM>uint8\n"));
    EXPECT_EQ(registry.getDescriptor(1), nullptr);

    std::string sum = "x";
    while (sum.size() + 2 <= KflDescriptor::kMaxModifierBytes) sum += "+x";
    ASSERT_LE(sum.size(), KflDescriptor::kMaxModifierBytes);
    EXPECT_TRUE(registerText(registry, 3, "<PTH>m\n<FRM>uint8\n<MOD>" + sum + ",y\n"));
    EXPECT_TRUE(registry.getDescriptor(3)->decodeModifier.valid);
    for (const std::string& mod : {sum + "+x,y", "x," + sum + "+y"}) {
        SCOPED_TRACE(mod.size());
        EXPECT_FALSE(registerText(registry, 4, "<PTH>m\n<FRM>uint8\n<MOD>" + mod + "\n"));
        EXPECT_EQ(registry.getDescriptor(4), nullptr);
    }
}

// Named arrays whose links meet at one path: every check from it scans a bounded number of its
// links, so the links scanned grow with the descriptors, not with their product.
TEST(DescriptorWorkTest, NamedArrayChecksScanBoundedLinks) {
    LogCapture logs;
    const unsigned m = 20000;
    const unsigned k = 20000;
    KflDescriptor registry;
    registry.setVersion(kKbemVersion0113);
    uint16_t id = 1;
    // Paths ordered before the items of the hub.
    for (unsigned j = 0; j < m; ++j)
        ASSERT_TRUE(registerText(registry, id++, "<PTH>z[x" + std::to_string(j) + "\n"));
    for (unsigned i = 0; i < k; ++i)
        ASSERT_TRUE(registerText(registry, id++, "<PTH>h[i" + std::to_string(i) + "\n"));
    const uint64_t before = registry.arrayLinkScans();
    // Each would link against the kept order, and its check would start at the hub.
    for (unsigned j = 0; j < m; ++j)
        registerText(registry, id++, "<PTH>x" + std::to_string(j) + "[h\n");
    const uint64_t scans = registry.arrayLinkScans() - before;
    EXPECT_LE(scans, uint64_t(m) * 2 * (KflDescriptor::kMaxArrayLinkScan + 1));
    EXPECT_EQ(registry.getDescriptors().size() >= m + k, true);
}

// A registration tells the generation its own change made and the descriptor it replaced,
// read in the same step as the change.
TEST(DescriptorWorkTest, RegistrationReportsItsOwnGeneration) {
    LogCapture logs;
    KflDescriptor registry;
    KflDescriptor::Change first;
    auto a = descriptorPayload(1, "<PTH>a\n<FRM>uint8\n");
    ASSERT_TRUE(registry.parseDescriptor(a.data(), a.size(), &first));
    EXPECT_EQ(first.before, nullptr);
    EXPECT_EQ(first.after, registry.getDescriptor(1));
    EXPECT_EQ(first.generationAfter, registry.generation());
    EXPECT_LT(first.generationBefore, first.generationAfter);

    KflDescriptor::Change second;
    auto b = descriptorPayload(1, "<PTH>b\n<FRM>uint8\n");
    ASSERT_TRUE(registry.parseDescriptor(b.data(), b.size(), &second));
    EXPECT_EQ(second.generationBefore, first.generationAfter);
    EXPECT_EQ(second.before, first.after);
    EXPECT_EQ(second.after->path, "b");
}
