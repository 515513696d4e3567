// Long messages of many descriptors: each shape here took seconds to minutes of CPU while the
// registry or the decoder walked every descriptor per descriptor or per data chunk.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <map>
#include <sstream>
#include <string>

#include "KbemTestUtil.h"
#include "kbem/KflDescriptor.h"
#include "kbem/KflParser.h"
#include "kbem/TimelineJsonFormatter.h"
#include "platform/json/JsonText.h"

using namespace BKFL;

namespace {

std::string numbered(const char* stem, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%05d", stem, n);
    return text;
}

// A descriptor chunk built from text lines, for ids and lines made at run time.
void addDescriptor(MessageBuilder& m, uint16_t id, const std::string& text) {
    m.chunk(0, descriptorPayload(id, text));
}

bool registerText(KflDescriptor& registry, uint16_t id, const std::string& text) {
    auto payload = descriptorPayload(id, text);
    return registry.parseDescriptor(payload.data(), payload.size());
}

}  // namespace

// Both passes of the decode register every descriptor; the second replaces each one.
TEST(KbemLongMessagesTest, ThirtyThousandDescriptorsDecode) {
    const int count = 30000;
    MessageBuilder m("0113");
    for (int i = 1; i <= count; ++i)
        addDescriptor(m, uint16_t(i), "<PTH>" + numbered("p", i) + "\n<FRM>uint8\n");
    m.chunk(uint16_t(count), {7});
    ASSERT_GT(m.bytes().size(), 700000u);
    KflParser parser;
    std::ostringstream out;
    parser.decodeToJson(m.bytes().data(), m.bytes().size(), out, false);
    EXPECT_EQ(R"({"p30000":7})", out.str());
    EXPECT_EQ(size_t(count), parser.descriptor()->getDescriptors().size());
    EXPECT_EQ("p00001", parser.descriptor()->getDescriptor(1)->path);
}

// Each named array names the previous one's path as its item: a chain as long as the
// message. Registering it follows no chain, in either order of writing.
TEST(KbemLongMessagesTest, ChainedNamedArraysRegisterWithoutFollowingTheChain) {
    const int count = 16000;
    for (bool newestFirst : {false, true}) {
        KflDescriptor registry;
        registry.setVersion(kKbemVersion0113);
        for (int i = 0; i < count; ++i) {
            int k = newestFirst ? count - 1 - i : i;
            ASSERT_TRUE(
                registerText(registry, uint16_t(k + 1),
                             "<PTH>" + numbered("a", k + 1) + "[" + numbered("a", k) + "\n"))
                << k;
        }
        EXPECT_EQ(0u, registry.arrayChainVisits()) << newestFirst;
        // Closing the loop is refused, found by one walk of the chain.
        EXPECT_FALSE(registerText(registry, 30000,
                                  "<PTH>" + numbered("a", 0) + "[" + numbered("a", count) + "\n"));
        EXPECT_LE(registry.arrayChainVisits(), uint64_t(count + 1));
        // A member repeated unchanged stays.
        EXPECT_TRUE(
            registerText(registry, 5, "<PTH>" + numbered("a", 5) + "[" + numbered("a", 4) + "\n"));
        EXPECT_EQ(size_t(count), registry.getDescriptors().size());
    }
}

// Links made against the order the registry keeps: the loop is still seen wherever it
// closes, and a redefinition may drop the link that would have closed it.
TEST(KbemLongMessagesTest, NamedArrayLoopsAreRefusedInAnyOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, const char*>> descriptors;
        std::vector<bool> accepted;
    } cases[] = {
        {"item names its own path", {{1, "<PTH>a[a"}}, {false}},
        {"two links", {{1, "<PTH>a[b"}, {2, "<PTH>b[a"}}, {true, false}},
        {"joined pairs",
         {{1, "<PTH>x[y"}, {2, "<PTH>z[w"}, {3, "<PTH>y[z"}, {4, "<PTH>w[x"}},
         {true, true, true, false}},
        {"joined backwards",
         {{1, "<PTH>z[w"}, {2, "<PTH>x[y"}, {3, "<PTH>w[x"}, {4, "<PTH>y[z"}},
         {true, true, true, false}},
        {"redefinition drops its old link",
         {{1, "<PTH>a[b"}, {2, "<PTH>b[c"}, {2, "<PTH>b[d"}, {3, "<PTH>c[a"}, {4, "<PTH>d[a"}},
         {true, true, true, true, false}},
        {"redefinition checked without its old link",
         {{1, "<PTH>a[b"}, {2, "<PTH>b[c"}, {2, "<PTH>c[b"}, {3, "<PTH>b[a"}},
         {true, true, true, false}},
        {"item by id", {{1, "<PTH>a.v"}, {2, "<PTH>b[&1"}, {3, "<PTH>a[b"}}, {true, true, true}},
        {"item by id closing a loop",
         {{1, "<PTH>a[b"}, {2, "<PTH>b.v"}, {3, "<PTH>b[&1"}},
         {true, true, false}},
    };
    for (const auto& c : cases) {
        KflDescriptor registry;
        registry.setVersion(kKbemVersion0113);
        std::vector<bool> accepted;
        for (const auto& [id, text] : c.descriptors)
            accepted.push_back(registerText(registry, id, std::string(text) + "\n"));
        EXPECT_EQ(c.accepted, accepted) << c.name;
    }
}

// Thousands of '+' descriptors below a prefix that a chain of thousands of aliases renames:
// the chain is expanded once for the table, not once per descriptor.
TEST(KbemLongMessagesTest, AliasChainsExpandOncePerTable) {
    const int aliases = 4000;
    const int plus = 25000;
    MessageBuilder m("0102");
    for (int i = 0; i < aliases; ++i)
        addDescriptor(m, uint16_t(i + 1),
                      "<PTH>" + numbered("N", i + 1) + "{" + numbered("N", i) + "\n");
    for (int k = 0; k < plus; ++k)
        addDescriptor(
            m, uint16_t(aliases + 1 + k),
            "<PTH>" + numbered("N", 0) + ".Arr+Item." + numbered("F", k) + "\n<FRM>uint8\n");
    m.chunk(uint16_t(aliases + 1), {7});
    ASSERT_GT(m.bytes().size(), 900000u);

    KflParser parser;
    std::ostringstream out;
    parser.decodeToJson(m.bytes().data(), m.bytes().size(), out, false);
    EXPECT_EQ(R"({"N00000":{"Arr":[{"F00000":7}]}})", out.str());

    std::map<std::string, std::string> arrays;
    KflParser::findArrays(parser.descriptor(), arrays);
    EXPECT_EQ(size_t(aliases + 1), arrays.size());
    EXPECT_EQ("Item", arrays["N00000.Arr"]);
    EXPECT_EQ("Item", arrays[numbered("N", aliases) + ".Arr"]);
}

// The alias table as it always was: branching aliases in descriptor order, no alias twice on
// one chain, the last descriptor's entry holding where two write the same key.
TEST(KbemLongMessagesTest, AliasTableKeepsItsEntries) {
    auto registry = std::make_shared<KflDescriptor>();
    registry->setVersion(kKbemVersion0102);
    const char* texts[] = {
        "<PTH>B{A",   "<PTH>C{A",     "<PTH>A{B",     "<PTH>D.E{C",   "<PTH>A.L+X.v",
        "<PTH>A.L.Y", "<PTH>C.M+Z.w", "<PTH>Q+R.s",   "<PTH>C.M+Z.t", "<PTH>+Top.u",
        "<PTH>K+J{A", "<PTH>G+H",     "<PTH>G.H+I.v", "<PTH>G.Z",     "<PTH>F{G",
    };
    uint16_t id = 1;
    for (const char* text : texts)
        ASSERT_TRUE(registerText(*registry, id++, text + std::string("\n")));
    std::map<std::string, std::string> arrays;
    KflParser::findArrays(registry, arrays);
    std::map<std::string, std::string> expected = {
        {"A.L.X", ""},   {"B.L.X", ""}, {"C.L.X", ""},  {"D.E.L.X", ""},
        {"K.J.L.X", ""}, {"C.M", "Z"},  {"D.E.M", "Z"}, {"Q", "R"},
        {"Top", ""},     {"K", "J"},    {"G.H", "I"},   {"F.H", "I"},
    };
    EXPECT_EQ(expected, arrays);
}

// Pre-1.12 arrays: the array table is read in place per data chunk, not copied.
TEST(KbemLongMessagesTest, LegacyArrayTableIsReadInPlacePerChunk) {
    const int arrays = 5000;
    const int samples = 100000;
    MessageBuilder m("0102");
    for (int k = 0; k < arrays; ++k)
        addDescriptor(m, uint16_t(k + 1), "<PTH>" + numbered("Arr", k) + "+Item.V\n<FRM>uint8\n");
    for (int i = 0; i < samples; ++i) m.chunk(1, {uint8_t(i)});
    ASSERT_GT(m.bytes().size(), 400000u);
    KflParser parser;
    sjson::Value json = parser.decodeToJson(m.bytes().data(), m.bytes().size(), false);
    const auto& items = json.getObject().at("Arr00000").getArray();
    ASSERT_EQ(size_t(samples), items.size());
    EXPECT_EQ(R"({"V":255})", sjson::write(items[255]));
}

// A timeline of many samples beside a registry of many descriptors: the check that every
// chunk belongs to a sample looks the group up, never the whole registry.
TEST(KbemLongMessagesTest, TimelineCheckLooksGroupsUpPerChunk) {
    const int padding = 10000;
    const int samples = 100000;
    MessageBuilder m("0113");
    m.descriptor(4, {"<PTH>+Time", "<FRM>uint8"})
        .descriptor(5, {"<PTH>HR", "<FRM>uint8"})
        .descriptor(6, {"<GRP>4,5"})
        .descriptor(7, {"<PTH>Samples[&6", "<FRM>uint16"});
    for (int k = 0; k < padding; ++k)
        addDescriptor(m, uint16_t(100 + k), "<GRP>" + std::to_string(k % 2 ? 4 : 5) + "\n");
    m.chunk(7, le(1, 2));
    for (int i = 0; i < samples; ++i) m.chunk(6, {uint8_t(i), uint8_t(60 + i % 100)});
    ASSERT_GT(m.bytes().size(), 500000u);
    KflParser parser;
    EXPECT_TRUE(parser.isTimeline(m.bytes()));
    int seen = 0;
    parser.decodeTimelineSamplesToJson(m.bytes(), [&](sjson::Object& s) {
        if (seen == 1) {
            EXPECT_EQ(R"({"HR":61,"Time":1})", sjson::write(sjson::Value(s)));
        }
        ++seen;
    });
    EXPECT_EQ(samples, seen);
}

// The registry's group index and special descriptors follow replacements.
TEST(KbemLongMessagesTest, GroupAndSpecialLookupsFollowReplacements) {
    KflDescriptor registry;
    registry.setVersion(kKbemVersion0113);
    ASSERT_TRUE(registerText(registry, 1, "<PTH>a\n<FRM>uint8\n"));
    ASSERT_TRUE(registerText(registry, 9, "<GRP>1,1\n"));
    ASSERT_TRUE(registerText(registry, 3, "<GRP>1\n"));
    ASSERT_TRUE(registerText(registry, 20, "<PTH>,\n"));
    ASSERT_TRUE(registerText(registry, 12, "<PTH>]\n"));
    EXPECT_EQ((std::vector<uint16_t>{3, 9}), registry.inGroups(1));
    EXPECT_TRUE(registry.isInGroup(1, 9));
    EXPECT_EQ(12, registry.getArrayCloser()->id);
    EXPECT_EQ(20, registry.getArraySeparator()->id);
    EXPECT_EQ(nullptr, registry.getArrayOpener());

    ASSERT_TRUE(registerText(registry, 9, "<PTH>b\n<FRM>uint8\n"));
    ASSERT_TRUE(registerText(registry, 12, "<PTH>c\n<FRM>uint8\n"));
    ASSERT_TRUE(registerText(registry, 2, "<PTH>]\n"));
    EXPECT_EQ((std::vector<uint16_t>{3}), registry.inGroups(1));
    EXPECT_FALSE(registry.isInGroup(1, 9));
    EXPECT_EQ(2, registry.getArrayCloser()->id);

    ASSERT_TRUE(registerText(registry, 30, "<PTH>x[y\n"));
    KflDescriptor copy(registry);
    EXPECT_FALSE(registerText(copy, 31, "<PTH>y[x\n"));
    EXPECT_TRUE(copy.isInGroup(1, 3));
    EXPECT_EQ(20, copy.getArraySeparator()->id);
    KflDescriptor fresh;
    fresh.replaceWith(copy);
    EXPECT_EQ(2, fresh.getArrayCloser()->id);
    EXPECT_EQ(nullptr, copy.getArrayCloser());
    EXPECT_TRUE(copy.inGroups(1).empty());
}

// Attribute texts are read back into the sample by both value trees alike: as deep as the
// value tree's reader takes, and no deeper, whatever the text's depth.
TEST(KbemLongMessagesTest, AttributeTextsExpandOnlyToTheBoundedDepth) {
    auto nested = [](int levels) {
        return "{\"a\":" + std::string(size_t(levels - 1), '[') +
               std::string(size_t(levels - 1), ']') + "}";
    };
    auto registry = std::make_shared<KflDescriptor>();
    for (int levels : {32, 33, 100000}) {
        const std::string text = nested(levels);
        sjson::Value value;
        ASSERT_TRUE(sjson::read(R"({"Samples":[{"Attributes":""}]})", value));
        value.getObject()["Samples"].getArray()[0].getObject()["Attributes"] = sjson::Value(text);
        TimelineJsonFormatter::expandEmbeddedNodes(registry, value);
        const auto& sjsonAttributes =
            value.getObject()["Samples"].getArray()[0].getObject()["Attributes"];

        boost::property_tree::ptree sample, samples, document;
        sample.put("Attributes", text);
        samples.push_back({"", sample});
        document.add_child("Samples", samples);
        TimelineJsonFormatter::expandEmbeddedNodes(registry, document);
        const auto& ptreeAttributes =
            document.get_child("Samples").begin()->second.get_child("Attributes");

        const bool expanded = levels <= 32;
        EXPECT_EQ(expanded, sjsonAttributes.type() == sjson::Value::Type::Object) << levels;
        EXPECT_EQ(expanded, !ptreeAttributes.empty()) << levels;
        if (!expanded) {
            EXPECT_EQ(text, ptreeAttributes.data());
        }
    }
}

// A format line of a hundred thousand attributes, each reading its value at the first '='
// after it: the line is read once, not once per attribute.
TEST(KbemLongMessagesTest, FormatAttributesReadInOnePass) {
    std::string text = "<FRM>uint8,";
    for (int i = 0; i < 100000; ++i) text += "prec,nill,";
    text += "x=3,baseonly\n";
    KflDescriptor registry;
    ASSERT_TRUE(registerText(registry, 1, "<PTH>v\n" + text));
    auto d = registry.getDescriptor(1);
    EXPECT_EQ(3, d->precision);
    EXPECT_TRUE(d->hasNilValue);
    EXPECT_EQ("3", d->nilValue);
    EXPECT_TRUE(d->baseOnly);
}
