// Named arrays opened and never closed: a message of a few hundred kB may not nest the
// decoded tree past the decoder's bound, on any road out of the facade.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KbemTestUtil.h"
#include "core/common/DebugLog.h"
#include "kbem/DecoderBase.h"
#include "kbem/KflParser.h"
#include "platform/json/JsonText.h"

using namespace BKFL;

namespace {

constexpr size_t kOpenings = 100000;

// Depth of a decoded tree, walked without recursion: the tree under test may be the deep one.
size_t depthOf(const sjson::Value& root) {
    size_t deepest = 0;
    std::vector<std::pair<const sjson::Value*, size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (v->type() == sjson::Value::Type::Array)
            for (const auto& item : v->getArray()) pending.emplace_back(&item, depth + 1);
        else if (v->type() == sjson::Value::Type::Object)
            for (const auto& member : v->getObject())
                pending.emplace_back(&member.second, depth + 1);
    }
    return deepest;
}

// Every road from a message to text: the four JSON decodes, the timeline decoder to a stream
// and to a callback, and the KFL decoder. Each gives its text, or throws.
struct Road {
    const char* name;
    std::function<std::string(const std::vector<uint8_t>&)> decode;
};

std::vector<Road> roads(const std::string& dir) {
    return {
        {"JSON text",
         [](const std::vector<uint8_t>& m) {
             KflParser parser;
             std::ostringstream out;
             parser.decodeToJson(m.data(), m.size(), out, true);
             return out.str();
         }},
        {"JSON value",
         [](const std::vector<uint8_t>& m) {
             KflParser parser;
             sjson::Value v = parser.decodeToJson(m.data(), m.size(), false);
             EXPECT_LE(depthOf(v), 3 * DecoderBase::kMaxNesting);
             return sjson::write(v);
         }},
        {"JSON parts",
         [](const std::vector<uint8_t>& m) {
             KflParser parser;
             std::vector<std::string> parts;
             parser.decodeToJson(m.data(), m.size(), parts, TimelineJsonFormatter::Options());
             return parts.size() == 1 ? parts[0]
                                      : std::string("parts: ") + std::to_string(parts.size());
         }},
        {"JSON files",
         [dir](const std::vector<uint8_t>& m) {
             KflParser parser;
             std::vector<std::string> parts;
             parser.decodeToJson(m.data(), m.size(), dir + "/move.json", parts,
                                 TimelineJsonFormatter::Options());
             if (parts.size() != 1) return std::string("parts: ") + std::to_string(parts.size());
             std::ifstream file(parts[0]);
             std::stringstream text;
             text << file.rdbuf();
             return text.str();
         }},
        {"timeline text",
         [](const std::vector<uint8_t>& m) {
             KflParser parser;
             std::ostringstream out;
             parser.decodeTimelineSamplesToJson(m, out, true);
             return out.str();
         }},
        {"timeline samples",
         [](const std::vector<uint8_t>& m) {
             KflParser parser;
             size_t samples = 0;
             parser.decodeTimelineSamplesToJson(m, [&](sjson::Object&) { ++samples; });
             return std::to_string(samples) + " samples";
         }},
        {"KFL",
         [](const std::vector<uint8_t>& m) {
             KflParser parser;
             std::ostringstream out;
             parser.decodeToKfl(m.data(), m.size(), out);
             return out.str();
         }},
    };
}

class NamedArrayNestingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A line for each skipped chunk would only slow the test.
        mLevel = Vellum::getDebugLevel();
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        char pattern[] = "/tmp/kbem-nesting-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mDir = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(mDir);
        Vellum::setDebugLevel(mLevel);
    }

    std::string mDir;
    int mLevel = LOG_LEVEL_INFO;
};

// A chain of `length` named arrays, each the item of the one before: n0[n1, n1[n2, ...
std::vector<std::string> chain(size_t length) {
    std::vector<std::string> openers;
    for (size_t i = 0; i < length; ++i)
        openers.push_back("<PTH>n" + std::to_string(i) + "[n" + std::to_string(i + 1));
    return openers;
}

// The openers, descriptors 1 to n, open in turn `count` times in all; then one value of
// descriptor 900 at `valuePath`.
std::vector<uint8_t> openings(const std::vector<std::string>& openers, size_t count,
                              const std::string& valuePath) {
    MessageBuilder m("0113");
    for (size_t i = 0; i < openers.size(); ++i) m.descriptor(uint16_t(i + 1), {openers[i].c_str()});
    m.descriptor(900, {("<PTH>" + valuePath).c_str(), "<FRM>uint8"});
    for (size_t i = 0; i < count; ++i) m.chunk(uint16_t(i % openers.size() + 1), {});
    m.chunk(900, {5});
    return m.bytes();
}

}  // namespace

// An item path naming its own array is refused like other recursive descriptors: its
// openings are chunks of an unknown descriptor, skipped, whatever their number.
TEST_F(NamedArrayNestingTest, SelfNamingItemPathIsRefusedAndItsChunksSkipped) {
    MessageBuilder m("0113");
    m.descriptor(1, {"<PTH>a[a"}).descriptor(2, {"<PTH>a.b", "<FRM>uint8"});
    for (size_t i = 0; i < kOpenings; ++i) m.chunk(1, {});
    m.chunk(2, {5});
    const auto message = m.bytes();
    ASSERT_EQ(200048u, message.size());

    const std::string json = R"({"a":{"b":5}})";
    const std::map<std::string, std::string> expected{
        {"JSON text", json},
        {"JSON value", json},
        {"JSON parts", json},
        {"JSON files", json},
        {"timeline text", R"({"Samples":[]})"},
        {"timeline samples", "0 samples"},
        {"KFL", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a>\n\t<b>5</b>\n</a>\n"},
    };
    for (const auto& road : roads(mDir))
        EXPECT_EQ(expected.at(road.name), road.decode(message)) << road.name;

    KflParser parser;
    parser.decodeToJson(message.data(), message.size(), false);
    EXPECT_FALSE(parser.descriptor()->getDescriptor(1));
    EXPECT_TRUE(parser.descriptor()->getDescriptor(2));
}

// Descriptors the recursion check takes still open one array per chunk: the open arrays
// stop at the bound with the codec's exception, on every road.
TEST_F(NamedArrayNestingTest, NestingPastTheBoundEndsInTheCodecsException) {
    // Two arrays whose items lie below each other's array: each level strips "y.x." from
    // the value's path, so a long path nests as deep as the arrays opened.
    std::string alternating = "a";
    for (size_t i = 0; i < kOpenings / 2; ++i) alternating += ".y.x";
    struct Case {
        const char* name;
        std::vector<std::string> openers;
        std::string valuePath;
    } cases[] = {
        {"alternating arrays the check takes", {"<PTH>a[b.x", "<PTH>b[a.y"}, alternating + ".v"},
        {"a chain of distinct arrays, reopened", chain(64), "n64.v"},
    };
    for (const auto& c : cases) {
        for (size_t count : {size_t(DecoderBase::kMaxNesting) + 1, kOpenings}) {
            const auto message = openings(c.openers, count, c.valuePath);
            for (const auto& road : roads(mDir)) {
                try {
                    road.decode(message);
                    ADD_FAILURE() << c.name << ", " << count << ", " << road.name;
                } catch (const KbemException& e) {
                    EXPECT_STREQ(
                        "DecoderBase::openArray: named arrays nested deeper than 32 levels",
                        e.what())
                        << c.name << ", " << count << ", " << road.name;
                }
            }
        }
    }
}

// Aliases nest like arrays: one named like its own path, opened without end, would be
// walked whole for every value after it.
TEST_F(NamedArrayNestingTest, AliasesPastTheBoundEndInTheCodecsException) {
    for (size_t count : {size_t(DecoderBase::kMaxNesting) + 1, kOpenings}) {
        MessageBuilder m("0102");
        m.descriptor(1, {"<PTH>a{a"}).descriptor(2, {"<PTH>a.b", "<FRM>uint8"});
        for (size_t i = 0; i < count; ++i) m.chunk(1, {});
        for (size_t i = 0; i < count; ++i) m.chunk(2, {5});
        const auto message = m.bytes();
        for (const auto& road : roads(mDir)) {
            try {
                road.decode(message);
                ADD_FAILURE() << count << ", " << road.name;
            } catch (const KbemException& e) {
                EXPECT_STREQ("DecoderBase::openAlias: aliases nested deeper than 32 levels",
                             e.what())
                    << count << ", " << road.name;
            }
        }
    }
    const auto nested = MessageBuilder("0102")
                            .descriptor(1, {"<PTH>a{a"})
                            .descriptor(2, {"<PTH>a.b", "<FRM>uint8"})
                            .chunk(1, {})
                            .chunk(1, {})
                            .chunk(2, {5})
                            .bytes();
    EXPECT_EQ(R"({"a":{"b":5}})", roads(mDir)[0].decode(nested));
}

// The bound counts arrays open at once, not arrays opened: up to it the nesting decodes, and
// closed arrays leave room for any number of others.
TEST_F(NamedArrayNestingTest, NestingUpToTheBoundAndClosedArraysDecode) {
    const unsigned bound = DecoderBase::kMaxNesting;
    const auto deepest = openings(chain(bound), bound, "n" + std::to_string(bound) + ".v");
    std::string json = R"({"v":5})";
    for (unsigned i = 0; i < bound; ++i) json = "[" + json + "]";
    json = R"({"n0":)" + json + "}";
    for (const auto& road : roads(mDir)) {
        if (std::string(road.name).rfind("JSON", 0) == 0)
            EXPECT_EQ(json, road.decode(deepest)) << road.name;
        else
            EXPECT_NO_THROW(road.decode(deepest)) << road.name;
    }

    // The outer array has an item already when the inner one opens: each level keeps its own
    // flag, outermost first when placed.
    const auto twoLevels = MessageBuilder("0113")
                               .descriptor(1, {"<PTH>n0[n1"})
                               .descriptor(2, {"<PTH>n1[n2"})
                               .descriptor(3, {"<PTH>n1.a", "<FRM>uint8"})
                               .descriptor(4, {"<PTH>n2.v", "<FRM>uint8"})
                               .chunk(1, {})
                               .chunk(3, {1})
                               .chunk(2, {})
                               .chunk(4, {2})
                               .chunk(4, {3})
                               .chunk(3, {4})
                               .bytes();
    EXPECT_EQ(R"({"n0":[{"a":1},[{"v":3}]],"n1":{"a":4}})", roads(mDir)[0].decode(twoLevels));

    MessageBuilder m("0113");
    m.descriptor(1, {"<PTH>Laps[Lap"})
        .descriptor(2, {"<PTH>]"})
        .descriptor(3, {"<PTH>Lap.D", "<FRM>uint8"});
    for (size_t i = 0; i < 1000; ++i) m.chunk(1, {}).chunk(3, {uint8_t(i)}).chunk(2, {});
    const auto reopened = m.bytes();
    KflParser parser;
    std::ostringstream out;
    parser.decodeToJson(reopened.data(), reopened.size(), out, false);
    EXPECT_EQ(R"({"Laps":[{"D":231}]})", out.str());
}
