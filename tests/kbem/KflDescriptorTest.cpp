/*
 * Feeds descriptor payloads to a registry and checks what it then holds, by id and by path.
 * Descriptors can name others by id, so the tests register the targets first, and parsing an id
 * again replaces what was held under it. A line can be ignored, can make the whole descriptor
 * refused, or can throw, and the tests keep these three outcomes apart. The last tests look up
 * descriptors while another thread replaces them.
 */
#include "kbem/KflDescriptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KbemTestUtil.h"

using namespace BKFL;

namespace {

class KflDescriptorTest : public ::testing::Test {
protected:
    // Returns the registry's verdict, false for a refused descriptor, and lets its exceptions
    // through. The text goes in unchanged, so callers write every line feed themselves.
    bool parse(uint16_t id, const std::string& text) {
        auto payload = descriptorPayload(id, text);
        return registry.parseDescriptor(payload.data(), payload.size());
    }
    // The result is empty when the id is not held, which is how the tests check that a descriptor
    // is gone.
    DescriptorPtr get(uint16_t id) { return registry.getDescriptor(id); }

    // GoogleTest makes a new fixture for each test, so ids can be reused freely between tests.
    KflDescriptor registry;
};

}  // namespace

TEST_F(KflDescriptorTest, FormatLines) {
    ASSERT_TRUE(parse(1, "<FRM>uint8,prec=1,nill=255\n"));
    EXPECT_EQ(KFL_UINT8, get(1)->format);
    EXPECT_EQ(1, get(1)->precision);
    EXPECT_TRUE(get(1)->hasNilValue);
    EXPECT_EQ("255", get(1)->nilValue);

    ASSERT_TRUE(parse(2, "<FRM>enum:0=Off,1=On\n"));
    EXPECT_EQ(KFL_ENUM, get(2)->format);
    EXPECT_EQ((std::map<uint8_t, std::string>{{0, "Off"}, {1, "On"}}), get(2)->enumNames);
    EXPECT_EQ((std::map<std::string, uint8_t>{{"Off", 0}, {"On", 1}}), get(2)->enumValues);

    // A bare nill at the end of the line sets no nil value. With prec=1 after it, the 1 becomes
    // the nil value and the precision as well.
    ASSERT_TRUE(parse(3, "<FRM>uint16,nill\n"));
    EXPECT_FALSE(get(3)->hasNilValue);
    ASSERT_TRUE(parse(4, "<FRM>uint16,nill,prec=1\n"));
    EXPECT_TRUE(get(4)->hasNilValue);
    EXPECT_EQ("1", get(4)->nilValue);
    EXPECT_EQ(1, get(4)->precision);
    // An unknown format does not refuse the descriptor, and a later format line still takes
    // effect.
    ASSERT_TRUE(parse(5, "<FRM>bogus\n<FRM>int16,baseonly\n"));
    EXPECT_EQ(KFL_INT16, get(5)->format);
    EXPECT_TRUE(get(5)->baseOnly);
}

TEST_F(KflDescriptorTest, PathLines) {
    // Array support goes from 1 to 4 with this version, before the array lines below are parsed.
    registry.setVersion(kKbemVersion0113);
    struct Case {
        uint16_t id;
        const char* line;
        PathDescriptor::PathType type;
        const char* path;
        bool plus;
        // Index of the plus in the path as written: Samples+HR has seven characters before it, so
        // 7. It is also 0 when there is no plus, so only the plus flag tells that apart from a
        // leading one.
        uint64_t plusPosition;
    } cases[] = {
        {10, "<PTH>Samples+HR", PathDescriptor::PATH, "Samples.HR", true, 7},
        {11, "<PTH>+Samples.Sample.HR", PathDescriptor::PATH, "Samples.Sample.HR", true, 0},
        {12, "<PTH>Samples.Sample.", PathDescriptor::PATH, "Samples.Sample.__VELLUM_EXPLICIT_TAG__",
         false, 0},
        {13, "<PTH>R-R{IBI", PathDescriptor::ALIAS_OPENING, "R-R", false, 0},
        {14, "<PTH>}", PathDescriptor::ALIAS_CLOSING, "}", false, 0},
        {15, "<PTH>]", PathDescriptor::ARRAY_CLOSING, "]", false, 0},
        {16, "<PTH>,", PathDescriptor::ARRAY_SEPARATOR, ",", false, 0},
        {17, "<PTH>[", PathDescriptor::ARRAY_OPENING, "[", false, 0},
        {18, "<PTH>R-R.Data[&10", PathDescriptor::NAMED_ARRAY_OPENING, "R-R.Data", false, 0},
        {19, "<QRY>", PathDescriptor::QUERY, "", false, 0},
        {20, "<REF>10", PathDescriptor::PATH, "Samples.HR", false, 0},
    };
    // The order of the cases matters: ids 18 and 20 both name id 10, which must be registered by
    // then.
    for (const auto& c : cases) {
        ASSERT_TRUE(parse(c.id, std::string(c.line) + "\n")) << c.line;
        auto d = get(c.id);
        EXPECT_EQ(c.type, d->type) << c.line;
        EXPECT_EQ(c.path, d->path) << c.line;
        EXPECT_EQ(c.plus, d->plusMarker) << c.line;
        EXPECT_EQ(c.plusPosition, d->plusPosition) << c.line;
    }
    EXPECT_EQ("IBI", get(13)->aliasName);
    // No format line was given, yet an alias opening gets KFL_NONE rather than staying unset.
    EXPECT_EQ(KFL_NONE, get(13)->format);
    EXPECT_EQ(10, get(18)->arrayItemId);
    // The item was given as &10, so its path is taken from descriptor 10.
    EXPECT_EQ("Samples.HR", get(18)->arrayItemPath);
    // Compares pointers: the reference leads to the very object registered under id 10.
    EXPECT_EQ(get(10), get(20)->reference);
    EXPECT_EQ(PathDescriptor::REFERENCE, get(20)->referenceType);
    // A descriptor and a reference to it share a path; the first registered answers.
    EXPECT_EQ(get(10), registry.getDescriptor("Samples.HR"));
    EXPECT_EQ(2u, registry.getDescriptors("Samples.HR").size());
}

TEST_F(KflDescriptorTest, RefusedAndIgnoredLines) {
    EXPECT_FALSE(parse(1, "<PTH>a+b+c\n"));
    EXPECT_FALSE(get(1));
    registry.setVersion(kKbemVersion0113);
    // Id 99 is not registered, so the array has no item path and the whole descriptor is refused.
    EXPECT_FALSE(parse(2, "<PTH>A[&99\n"));
    ASSERT_TRUE(parse(3, "<PTH>A[B\n"));
    EXPECT_FALSE(parse(4, "<PTH>B[A\n"));  // recursion
    ASSERT_TRUE(parse(5, "<FRM>bool\n<PTH>C[x\n"));
    EXPECT_EQ(KFL_NONE, get(5)->format);  // not an array format

    ASSERT_TRUE(parse(6, "<PTH>v\n<FRM>uint8\n"));
    ASSERT_TRUE(parse(7, "<GRP>6,8\n"));  // 8 is not known yet
    EXPECT_NE(PathDescriptor::GROUP, get(7)->type);
    ASSERT_TRUE(parse(8, "<PTH>w\n"));
    // The same group line now succeeds because both members are known. Id 7 is not made a group
    // afterwards, so inGroups(8) lists 9 alone.
    ASSERT_TRUE(parse(9, "<GRP>6,8\n"));
    EXPECT_EQ(PathDescriptor::GROUP, get(9)->type);
    EXPECT_EQ((std::vector<uint16_t>{9}), registry.inGroups(8));

    ASSERT_TRUE(parse(20, "<FRM>duint8\n<DELTAREF>6\n<MOD>x/10,y*10\n"));
    EXPECT_EQ(PathDescriptor::DELTA_REFERENCE, get(20)->referenceType);
    ASSERT_TRUE(parse(21, "<MOD>x/10,y*10\n<DELTAREF>6\n"));
    EXPECT_FALSE(get(21)->reference);
    // Each of these lines is ignored without refusing the descriptor: id 20 is itself a reference,
    // 99 is unknown, the modifier has no part after a comma, and the rest have an unknown tag, an
    // empty tag or an empty path.
    ASSERT_TRUE(parse(22, "<REF>20\n<REF>99\n<MOD>x/10\n<XYZ>1\n<>2\n<PTH>\n"));
    EXPECT_FALSE(get(22)->reference);  // a reference to a reference is refused
    EXPECT_FALSE(get(22)->decodeModifier.valid);

    // Empty text still registers a descriptor, with its type and format left unset.
    ASSERT_TRUE(parse(23, ""));
    EXPECT_EQ(PathDescriptor::NOT_SET, get(23)->type);
    EXPECT_EQ(KFL_FORMAT_UNSET, get(23)->format);
}

TEST_F(KflDescriptorTest, UnreadableTextThrowsAndDropsTheDescriptor) {
    ASSERT_TRUE(parse(1, "<PTH>a\n"));
    // The last line has no line feed and is longer than the single stray byte that is tolerated.
    // The throw also removes the older descriptor of this id, from both the id and the path
    // lookup.
    EXPECT_THROW(parse(1, "<PTH>b\n<FRM>uint8"), KbemException);
    EXPECT_FALSE(get(1));
    EXPECT_FALSE(registry.getDescriptor("a"));
    // Registered again because the throw above removed it; otherwise the next check would prove
    // nothing.
    ASSERT_TRUE(parse(1, "<PTH>a\n"));
    EXPECT_THROW(parse(1, "PTH>b\n"), KbemException);
    EXPECT_FALSE(registry.getDescriptor("a"));
    // A single trailing byte after the last line is ignored.
    EXPECT_TRUE(parse(2, "<PTH>a\nx"));
}

TEST_F(KflDescriptorTest, ModifiersEvaluate) {
    ASSERT_TRUE(parse(1, "<FRM>uint16\n<MOD>x/10,y*10\n"));
    // The two halves undo each other: 123 / 10 = 12.3 on decoding and 12.3 * 10 = 123 on encoding.
    EXPECT_DOUBLE_EQ(12.3, get(1)->decodeModifier.eval(123));
    EXPECT_DOUBLE_EQ(123, get(1)->encodeModifier.eval(12.3));
    // With the comma present, an empty decode half leaves the encode half usable.
    ASSERT_TRUE(parse(2, "<MOD>,y*10\n"));
    EXPECT_FALSE(get(2)->decodeModifier.valid);
    EXPECT_TRUE(get(2)->encodeModifier.valid);
    // A copy has to evaluate by itself, and its text shows the expression with res= put in front.
    KflExpression copy = get(1)->decodeModifier;
    EXPECT_EQ("res=x/10", copy.expressionText());
    EXPECT_DOUBLE_EQ(12.3, copy.eval(123));
    EXPECT_FALSE(KflExpression().valid);
    EXPECT_EQ(0.0, KflExpression().eval(1));
}

TEST_F(KflDescriptorTest, ReplacementKeepsOneEntryAndHoldersKeepTheOld) {
    ASSERT_TRUE(parse(1, "<PTH>a\n"));
    // The held pointer keeps the first descriptor alive and unchanged, so its format stays unset
    // after the replacement.
    DescriptorPtr held = get(1);
    ASSERT_TRUE(parse(1, "<PTH>a\n<FRM>uint8\n"));
    // Two entries here would mean that the replaced descriptor was left in the path lookup.
    EXPECT_EQ(1u, registry.getDescriptors("a").size());
    EXPECT_EQ(KFL_UINT8, get(1)->format);
    EXPECT_EQ(KFL_FORMAT_UNSET, held->format);
    EXPECT_EQ("  1  <PTH>a <FRM>uint8", get(1)->debugData);
    // The id is padded to three columns, which 300 fills. The blank line adds no gap between the
    // tags, and the stray x shows up right after the id.
    ASSERT_TRUE(parse(300, "<PTH>b\n\n<FRM>uint8\nx"));
    EXPECT_EQ("300 x <PTH>b <FRM>uint8", get(300)->debugData);
}

TEST_F(KflDescriptorTest, VersionAndArraySupport) {
    EXPECT_EQ(1, registry.arraySupport());
    registry.setVersion(kKbemVersion0113);
    EXPECT_EQ(4, registry.arraySupport());
    // Setting a lower version does not take the registry back: it stays at 0113.
    registry.setVersion(kKbemVersion0102);
    EXPECT_EQ(kKbemVersion0113, registry.version());
    // Registering an array opening raises the support further, from 4 to 6.
    ASSERT_TRUE(parse(1, "<PTH>[\n"));
    EXPECT_EQ(6, registry.arraySupport());
    KflDescriptor older;
    older.setVersion(kKbemVersion0112);
    EXPECT_EQ(1, older.arraySupport());
}

TEST_F(KflDescriptorTest, GenerationMovesOnEveryChangeOnly) {
    uint64_t seen = registry.generation();
    // Each call also stores the generation it saw, so it reports only changes since the previous
    // call.
    auto moved = [&] {
        uint64_t now = registry.generation();
        bool changed = now != seen;
        seen = now;
        return changed;
    };
    ASSERT_TRUE(parse(1, "<PTH>a\n"));
    EXPECT_TRUE(moved());
    registry.getDescriptors("a");
    registry.getDescriptor(1);
    registry.setVersion(kKbemVersion0113);
    EXPECT_FALSE(moved());
    EXPECT_FALSE(parse(2, "<PTH>x+y+z\n"));
    EXPECT_FALSE(moved());
    EXPECT_FALSE(parse(1, "<PTH>x+y+z\n"));
    EXPECT_TRUE(moved());  // a refused descriptor takes the old one of its id away
    // Both registries are empty here, since the refusal removed id 1. Copying, replacing and
    // clearing move the generation even so.
    KflDescriptor other;
    registry.copy(other);
    EXPECT_TRUE(moved());
    registry.replaceWith(other);
    EXPECT_TRUE(moved());
    registry.clear();
    EXPECT_TRUE(moved());
}

TEST_F(KflDescriptorTest, CopyIsIndependent) {
    ASSERT_TRUE(parse(1, "<PTH>a\n"));
    ASSERT_TRUE(parse(2, "<REF>1\n"));
    KflDescriptor copy(registry);
    auto payload = descriptorPayload(3, "<PTH>c\n");
    ASSERT_TRUE(copy.parseDescriptor(payload.data(), payload.size()));
    EXPECT_FALSE(get(3));
    EXPECT_EQ(2u, copy.getDescriptors("a").size());
    // The reference must lead to the descriptor that the copy itself holds under id 1.
    EXPECT_EQ(copy.getDescriptor(1), copy.getDescriptor(2)->reference);
    copy.clear();
    EXPECT_TRUE(get(1));
}

TEST_F(KflDescriptorTest, ConcurrentReplacementAndLookup) {
    ASSERT_TRUE(parse(1, "<PTH>a\n<FRM>uint8\n<MOD>x*2,y/2\n"));
    std::thread writer([&] {
        for (int i = 0; i < 500; ++i) parse(1, "<PTH>a\n<FRM>uint8\n<MOD>x*2,y/2\n");
    });
    int wrong = 0;
    for (int i = 0; i < 500; ++i) {
        // A lookup may find nothing while the writer replaces the descriptor, so an empty result
        // is skipped. A descriptor that is found must be whole, and holding it keeps it alive
        // during the evaluation.
        if (auto d = registry.getDescriptor("a"))
            if (d->decodeModifier.eval(i) != 2.0 * i) ++wrong;
    }
    writer.join();
    EXPECT_EQ(0, wrong);
}

// Replacing takes the fresh set and version whole, drops the old ones, and leaves the fresh
// registry empty; lookups beside it see the old set or the new one, never none.
TEST_F(KflDescriptorTest, ReplaceWithSwapsTheWholeSet) {
    registry.setVersion(kKbemVersion0113);
    ASSERT_TRUE(parse(1, "<PTH>old\n"));
    // This array opening lifts the support to 6, so the 1 expected later proves that it went away
    // with the old set.
    ASSERT_TRUE(parse(5, "<PTH>[\n"));
    KflDescriptor fresh;
    // Replacing can lower the version, which setVersion on the same registry would not do.
    fresh.setVersion(kKbemVersion0102);
    auto payload = descriptorPayload(2, "<PTH>new\n");
    ASSERT_TRUE(fresh.parseDescriptor(payload.data(), payload.size()));
    registry.replaceWith(fresh);
    EXPECT_FALSE(get(1));
    EXPECT_FALSE(registry.getDescriptor("old"));
    EXPECT_TRUE(registry.getDescriptor("new"));
    EXPECT_EQ(kKbemVersion0102, registry.version());
    EXPECT_EQ(1, registry.arraySupport());
    EXPECT_TRUE(fresh.getDescriptors().empty());

    // The main thread reads this flag while the swapper writes it, so it must be atomic.
    std::atomic<bool> running{true};
    std::thread swapper([&] {
        for (int i = 0; i < 300; ++i) {
            KflDescriptor next;
            // Every replacement holds one descriptor, so an empty set seen by the main thread
            // could only come from a gap in the swap.
            auto p = descriptorPayload(2, "<PTH>new\n");
            next.parseDescriptor(p.data(), p.size());
            registry.replaceWith(next);
        }
        running = false;
    });
    int missing = 0;
    while (running) missing += registry.getDescriptors().empty();
    swapper.join();
    EXPECT_EQ(0, missing);
}
