// One decode, one meter: what a decode spends and keeps is charged as it goes, against budgets
// the message's bytes earn, on the JSON, timeline and tree roads alike.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KbemTestUtil.h"
#include "kbem/JsonDecoder.h"
#include "kbem/KbemException.h"
#include "kbem/KflDecoder.h"
#include "kbem/KflParser.h"
#include "kbem/KflStreamParser.h"
#include "kbem/TimelineJsonDecoder.h"

using namespace BKFL;

namespace {

// Runs the message through `decoder` as the facade's one-pass roads do; true when it ended in
// the codec's exception.
bool refused(DecoderBase& decoder, const std::vector<uint8_t>& m) {
    DataBuffer buffer{m.data(), m.size(), 0};
    try {
        KflStreamParser(false).parse(decoder, buffer, true);
    } catch (const KbemException& e) {
        std::printf("refused: %s\n", e.what());
        return true;
    }
    return false;
}

// A group listing one zero-width value `members` times and then a byte, and one chunk of
// `repetitions` bytes: each byte is a repetition that walks every member.
std::vector<uint8_t> zeroWidthMembers(int members, int repetitions) {
    std::string group = "<GRP>";
    for (int i = 0; i < members; ++i) group += "1,";
    group += "2\n";
    MessageBuilder m("0113");
    m.chunk(0, descriptorPayload(1, "<PTH>z\n<FRM>d0\n"));
    m.chunk(0, descriptorPayload(2, "<PTH>b\n<FRM>uint8\n"));
    m.chunk(0, descriptorPayload(3, group));
    m.chunk(3, std::vector<uint8_t>(static_cast<size_t>(repetitions), 7));
    return m.bytes();
}

// Zero-width values whose paths are a kilobyte long, grouped `members` to a byte of data.
std::vector<uint8_t> longPathRecords(int members, int repetitions) {
    std::string path = "p";
    while (path.size() < 1000) path += ".p";
    std::string group = "<GRP>";
    for (int i = 0; i < members; ++i) group += "1,";
    group += "2\n";
    MessageBuilder m("0113");
    m.chunk(0, descriptorPayload(1, "<PTH>" + path + ".z\n<FRM>d0\n"));
    m.chunk(0, descriptorPayload(2, "<PTH>b\n<FRM>uint8\n"));
    m.chunk(0, descriptorPayload(3, group));
    m.chunk(3, std::vector<uint8_t>(static_cast<size_t>(repetitions), 7));
    return m.bytes();
}

// `values` one-byte values through a modifier of `leaves` terms, x+x+...+x.
std::vector<uint8_t> modifiedValues(int leaves, int values) {
    std::string modifier = "x";
    for (int i = 1; i < leaves; ++i) modifier += "+x";
    MessageBuilder m("0113");
    m.chunk(0, descriptorPayload(1, "<PTH>v\n<FRM>uint8\n<MOD>" + modifier + ",y\n"));
    for (int i = 0; i < values; ++i) m.chunk(1, {uint8_t(i)});
    return m.bytes();
}

}  // namespace

// A group record walks its members one charge each: a thousand zero-width members repeated
// for three hundred thousand bytes end at the budget, on every road, having walked no more than
// it allows, instead of walking three hundred million members and answering with the values
// past an allowance left out. Thirty thousand members repeated thirty thousand times never get
// that far: the group is refused when registered, and its records are skipped.
TEST(DecodeMeterTest, GroupMembersAreChargedOnEveryRepetition) {
    static_assert(1000 + 1 <= KflDescriptor::kMaxGroupMembers);
    const auto m = zeroWidthMembers(1000, 300000);
    auto registry = std::make_shared<KflDescriptor>();
    JsonDecoder json(registry, false);
    EXPECT_TRUE(refused(json, m));
    EXPECT_GT(json.workSpent(), json.meter().workBudget());
    EXPECT_LE(json.workSpent(), json.meter().workBudget() + 1);
    EXPECT_LE(json.meter().workBudget(),
              DecoderBase::kWorkPerByte * m.size() + DecoderBase::kWorkFloor);

    auto treeRegistry = std::make_shared<KflDescriptor>();
    KflDecoder kfl(treeRegistry);
    // The tree road keeps a record a member: its kept bound may come first.
    EXPECT_TRUE(refused(kfl, m));
    EXPECT_LE(kfl.workSpent(), kfl.meter().workBudget() + 1);
    EXPECT_LE(kfl.meter().peakKept(), kfl.meter().keptBudget() + sizeof(ChunkData) + 64);

    // The timeline road, through the facade, at a tenth of the repetitions.
    const auto tenth = zeroWidthMembers(1000, 30000);
    EXPECT_THROW(KflParser().decodeTimelineSamplesToJson(tenth, [](sjson::Object&) {}),
                 KbemException);

    // Thirty thousand members: the group is refused at registration, so the decode walks none.
    const int n = 30000;
    const auto wide = zeroWidthMembers(n, n);
    JsonDecoder wideJson(std::make_shared<KflDescriptor>(), false);
    refused(wideJson, wide);
    EXPECT_LE(wideJson.workSpent(), wideJson.meter().workBudget());
    EXPECT_LT(wideJson.workSpent(), uint64_t{4} * wide.size());

    // A few members and repetitions decode whole.
    const auto few = zeroWidthMembers(20, 20);
    KflParser parser;
    sjson::Value v = parser.decodeToJson(few.data(), few.size(), false);
    ASSERT_EQ(v.type(), sjson::Value::Type::Object);
    EXPECT_EQ(v.getObject().at("b").getInt64(), 7);
}

// The tree road charges each record and path copy as it is made: kilobyte paths recorded forty
// to a byte are refused with no more kept than the message's budget, a small multiple of its
// bytes past the floor, where they used to be kept by the gigabyte before any bound applied.
TEST(DecodeMeterTest, TreeRoadKeepsRecordsWithinTheMessagesBound) {
    // The decoders hold their registries weakly.
    const auto registry = std::make_shared<KflDescriptor>();
    const auto m = longPathRecords(40, 20000);
    KflDecoder kfl(registry);
    EXPECT_TRUE(refused(kfl, m));
    const WorkMeter& meter = kfl.meter();
    EXPECT_LE(meter.keptBudget(), DecoderBase::kKeptPerByte * m.size() + DecoderBase::kKeptFloor);
    EXPECT_LE(meter.peakKept(), meter.keptBudget() + 2 * sizeof(ChunkData) + 2048);
    EXPECT_LE(meter.spent(), meter.workBudget() + 1024);
    // Each record is counted with its path.
    EXPECT_GE(meter.peakKept(), kfl.recordCount() * 1000);

    // Fewer of them decode whole, each kept record counted.
    const auto few = longPathRecords(4, 50);
    const auto smallRegistry = std::make_shared<KflDescriptor>();
    KflDecoder small(smallRegistry);
    EXPECT_FALSE(refused(small, few));
    EXPECT_EQ(small.recordCount(), 50u * 5);
    EXPECT_GE(small.meter().kept(), small.recordCount() * (sizeof(ChunkData) + 1));
    EXPECT_EQ(small.getData().get_child("b").data(), "7");
}

// A decode modifier costs its nodes on every value it runs for: the work of a decode grows by
// exactly the modifier's cost a value, and values past the budget end the decode.
TEST(DecodeMeterTest, ModifierNodesAreChargedPerValue) {
    auto spentFor = [](int leaves, int values) {
        const auto m = modifiedValues(leaves, values);
        const auto registry = std::make_shared<KflDescriptor>();
        JsonDecoder json(registry, false);
        EXPECT_FALSE(refused(json, m));
        return json.workSpent();
    };
    // x+...+x of 100 leaves: 199 nodes and one variable.
    const uint64_t perValue = 200;
    EXPECT_EQ(spentFor(100, 50) - spentFor(1, 50), 50 * (perValue - 2));
    EXPECT_EQ(spentFor(100, 200) - spentFor(1, 200), 200 * (perValue - 2));

    const auto many = modifiedValues(100, 40000);
    const auto registry = std::make_shared<KflDescriptor>();
    JsonDecoder json(registry, false);
    EXPECT_TRUE(refused(json, many));
    EXPECT_LE(json.workSpent(), json.meter().workBudget() + perValue);
    const auto treeRegistry = std::make_shared<KflDescriptor>();
    KflDecoder kfl(treeRegistry);
    EXPECT_TRUE(refused(kfl, many));
    EXPECT_LE(kfl.workSpent(), kfl.meter().workBudget() + perValue);
}

// The budgets are earned chunk by chunk: one pass over a message earns every byte after its
// header once, the floors aside; the descriptors pass of the two-pass roads earns the
// descriptors again, as it reads them again.
TEST(DecodeMeterTest, BudgetsAreEarnedByTheBytesRead) {
    const auto m = modifiedValues(1, 100);
    const auto registry = std::make_shared<KflDescriptor>();
    JsonDecoder json(registry, false);
    EXPECT_FALSE(refused(json, m));
    EXPECT_EQ(json.meter().workBudget(),
              DecoderBase::kWorkFloor + DecoderBase::kWorkPerByte * (m.size() - 8));
    EXPECT_EQ(json.meter().keptBudget(),
              DecoderBase::kKeptFloor + DecoderBase::kKeptPerByte * (m.size() - 8));
    // A hundred values, each placed once at a path of one part.
    EXPECT_GE(json.workSpent(), 300u);
    EXPECT_LE(json.workSpent(), 1000u);
}
