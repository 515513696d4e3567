// Array items nested hundreds of levels below their array: each separator of a few bytes starts
// an item whose whole chain of elements the decoded tree holds again.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "KbemTestUtil.h"
#include "kbem/JsonDecoder.h"
#include "kbem/KbemException.h"
#include "kbem/KflDecoder.h"
#include "kbem/KflParser.h"
#include "kbem/KflStreamParser.h"

using namespace BKFL;
namespace pt = boost::property_tree;

namespace {

constexpr size_t kItemParts = 501;

// The item path a.a....a of kItemParts parts, about a kilobyte.
std::string itemPath() {
    std::string item = "a";
    for (size_t i = 1; i < kItemParts; ++i) item += ".a";
    return item;
}

// A named array x whose item is itemPath(), then `items` pairs of a value and a separator.
std::vector<uint8_t> deepItems(int items) {
    const std::string item = itemPath();
    MessageBuilder m("0113");
    m.chunk(0, descriptorPayload(1, "<PTH>x[" + item + "\n"));
    m.chunk(0, descriptorPayload(2, "<PTH>" + item + ".v\n<FRM>uint8\n"));
    m.chunk(0, descriptorPayload(3, "<PTH>,\n"));
    m.chunk(1, {});
    for (int i = 0; i < items; ++i) m.chunk(2, {uint8_t(i)}).chunk(3, {});
    return m.bytes();
}

// The tree through the decoder itself, as a caller streaming a message would build it.
pt::ptree streamed(KflDecoder& decoder, const std::vector<uint8_t>& m) {
    DataBuffer buffer{m.data(), m.size(), 0};
    KflStreamParser(false).parse(decoder, buffer, true);
    return decoder.getData();
}

}  // namespace

TEST(DeepArrayItemsTest, AnItemDecodesWholeOnEveryRoad) {
    const auto m = deepItems(1);
    KflParser parser;
    pt::ptree tree = parser.decode(m.data(), m.size());
    ASSERT_EQ(tree.get_child("x").count("a"), 1u);
    int value = 0;
    for (const auto& item : tree.get_child("x")) {
        const pt::ptree* node = &item.second;
        for (size_t level = 1; level < kItemParts; ++level) {
            ASSERT_EQ(node->size(), 1u) << level;
            node = &node->get_child("a");
        }
        EXPECT_EQ(node->get<int>("v"), value++);
    }

    std::ostringstream xml;
    KflParser(parser.descriptor()).decodeToKfl(m.data(), m.size(), xml);
    EXPECT_EQ(xml.str(), KflDecoder::treeToStr(tree));

    // The decoder hands out the same tree again, built afresh.
    auto registry = std::make_shared<KflDescriptor>();
    KflDecoder decoder(registry);
    pt::ptree first = streamed(decoder, m);
    EXPECT_TRUE(first == tree);
    EXPECT_TRUE(decoder.getData() == tree);
    EXPECT_TRUE(first == tree);
    EXPECT_LT(decoder.treeWork(), 1024 * m.size());
}

// 2,000 items (12 kB) would be a million elements of the tree and its text: refused once the
// work passes its bound, on every road of the KFL decoder.
TEST(DeepArrayItemsTest, ManyItemsAreRefusedAtTheBound) {
    const auto m = deepItems(2000);
    ASSERT_LT(m.size(), 13000u);
    KflParser parser;
    EXPECT_THROW(parser.decode(m.data(), m.size()), KbemException);
    std::ostringstream xml;
    EXPECT_THROW(parser.decodeToKfl(m.data(), m.size(), xml), KbemException);
    EXPECT_EQ(xml.str(), "");

    auto registry = std::make_shared<KflDescriptor>();
    KflDecoder decoder(registry);
    EXPECT_THROW(streamed(decoder, m), KbemException);
    // Refused at the meter's budgets, having spent and kept no more than they allow.
    const WorkMeter& meter = decoder.meter();
    EXPECT_TRUE(meter.spent() > meter.workBudget() || meter.peakKept() > meter.keptBudget());
    EXPECT_LE(meter.spent(), meter.workBudget() + 1024);
    EXPECT_LE(meter.peakKept(), meter.keptBudget() + 4096);
    EXPECT_LE(meter.keptBudget(), KflDecoder::kKeptPerByte * m.size() + KflDecoder::kKeptFloor);
}

// The JSON decoder keeps such items flat; placing each value walks its path once, not once per
// part of it.
TEST(DeepArrayItemsTest, JsonDecoderPlacesEachValueInWorkOfItsPath) {
    const int items = 2000;
    const auto m = deepItems(items);
    auto registry = std::make_shared<KflDescriptor>();
    JsonDecoder decoder(registry, false);
    DataBuffer buffer{m.data(), m.size(), 0};
    KflStreamParser(false).parse(decoder, buffer, true);
    EXPECT_LE(decoder.prefixBytes(), uint64_t(items) * (itemPath().size() + 8));

    std::ostringstream out;
    KflParser(registry).decodeToJson(m.data(), m.size(), out, false);
    const std::string json = out.str();
    EXPECT_LT(json.size(), 16 * m.size());
    const std::string last = R"({"v":207}]})";
    EXPECT_EQ(json.substr(json.size() - last.size()), last);
}

// A plain value whose path has 500 parts, in chunks of a few bytes: a kilobyte of path a
// byte on the tree road, a hundred parts a byte on the JSON road. Both decoders refuse it at
// their bounds, having done no more than they allow; four hundred such values (within the
// meter's floor) decode whole.
std::vector<uint8_t> longPathValues(int values) {
    MessageBuilder m("0113");
    m.chunk(0, descriptorPayload(1, "<PTH>" + itemPath() + ".v\n<FRM>uint8\n"));
    for (int i = 0; i < values; ++i) m.chunk(1, {uint8_t(i)});
    return m.bytes();
}

TEST(DeepArrayItemsTest, LongPathsRepeatedByValuesAreRefusedAtTheBounds) {
    const auto m = longPathValues(40000);
    // The decoders hold their registries weakly.
    const auto treeRegistry = std::make_shared<KflDescriptor>();
    KflDecoder tree(treeRegistry);
    EXPECT_THROW(streamed(tree, m), KbemException);
    // The budgets are the message's; the last charge or record passed one of them.
    const uint64_t budget = tree.meter().workBudget();
    EXPECT_LE(budget, DecoderBase::kWorkPerByte * m.size() + DecoderBase::kWorkFloor);
    EXPECT_LE(tree.workSpent(), budget + 1024);
    EXPECT_LE(tree.meter().peakKept(), tree.meter().keptBudget() + 4096);

    const auto jsonRegistry = std::make_shared<KflDescriptor>();
    JsonDecoder json(jsonRegistry, false);
    DataBuffer buffer{m.data(), m.size(), 0};
    EXPECT_THROW(KflStreamParser(false).parse(json, buffer, true), KbemException);
    EXPECT_LE(json.meter().workBudget(), budget);
    EXPECT_GT(json.workSpent(), json.meter().workBudget());
    EXPECT_LE(json.workSpent(), json.meter().workBudget() + 1024);
    EXPECT_LE(json.pathParts(), json.workSpent());

    std::ostringstream out;
    EXPECT_THROW(KflParser().decodeToJson(m.data(), m.size(), out, false), KbemException);
    EXPECT_THROW(KflParser().decodeTimelineSamplesToJson(m, [](sjson::Object&) {}),
                 KbemException);

    const auto few = longPathValues(100);
    KflParser parser;
    std::ostringstream whole;
    parser.decodeToJson(few.data(), few.size(), whole, false);
    EXPECT_NE(whole.str().find(R"("v":99)"), std::string::npos);
    EXPECT_EQ(parser.decode(few.data(), few.size()).size(), 1u);
}
