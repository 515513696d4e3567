// Work the decoders and the timeline formatter redo per chunk or per sample: the pre-1.13
// array table, the 1.12 array rules and the time windows of timeline parts. Each shape here
// took seconds of CPU while that work was redone over the whole registry or every open part.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "KbemTestUtil.h"
#include "kbem/JsonDecoder.h"
#include "kbem/KbemException.h"
#include "kbem/KflDescriptor.h"
#include "kbem/KflParser.h"
#include "kbem/KflStreamParser.h"
#include "kbem/TimelineJsonFormatter.h"
#include "platform/json/JsonText.h"
#include "support/LogCapture.h"

using namespace BKFL;

namespace {

std::string numbered(const char* stem, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%05d", stem, n);
    return text;
}

void addDescriptor(MessageBuilder& m, uint16_t id, const std::string& text) {
    m.chunk(0, descriptorPayload(id, text));
}

// Descriptors first, then the whole message, as the facade decodes into JSON.
void decodeTwice(JsonDecoder& decoder, const std::vector<uint8_t>& message) {
    DataBuffer first{message.data(), message.size(), 0};
    KflStreamParser descriptors(true);
    descriptors.parse(decoder, first, true);
    DataBuffer second{message.data(), message.size(), 0};
    KflStreamParser full(false);
    full.parse(decoder, second, true);
}

// The decoder as it was: the array table derived again after every descriptor chunk taken.
class RebuildingDecoder : public JsonDecoder {
public:
    using JsonDecoder::JsonDecoder;
    bool handleDescriptor(const unsigned char* data, size_t size) override {
        bool registered = JsonDecoder::handleDescriptor(data, size);
        mLegacyStale = true;
        return registered;
    }
    const std::map<std::string, std::string>& table() const { return mLegacyTable.table(); }
};

class TableDecoder : public JsonDecoder {
public:
    using JsonDecoder::JsonDecoder;
    const std::map<std::string, std::string>& table() const { return mLegacyTable.table(); }
};

// Decodes `message` twice over, as the facade does, beside a decoder that derives the table
// after every descriptor: both refuse it, or both give the same table and document. The
// table builds the decoder saved.
size_t decodeBesideRebuilds(const std::vector<uint8_t>& message, int round) {
    auto registry = std::make_shared<KflDescriptor>();
    auto reference = std::make_shared<KflDescriptor>();
    TableDecoder decoder(registry, false);
    RebuildingDecoder always(reference, false);
    try {
        decodeTwice(always, message);
    } catch (const std::exception&) {
        EXPECT_THROW(decodeTwice(decoder, message), std::exception) << round;
        return 0;
    }
    decodeTwice(decoder, message);
    EXPECT_EQ(always.table(), decoder.table()) << round;
    EXPECT_EQ(sjson::write(always.get()), sjson::write(decoder.get())) << round;
    EXPECT_LE(decoder.legacyTableBuilds(), always.legacyTableBuilds()) << round;
    return always.legacyTableBuilds() - decoder.legacyTableBuilds();
}

}  // namespace

// Each array's descriptor stands just before its data: the second pass repeats every
// descriptor unchanged, and the array table is derived once, not once per data chunk.
TEST(KbemRebuildWorkTest, AlternatingDescriptorsAndDataDeriveTheArrayTableOnce) {
    const int count = 6000;
    MessageBuilder m("0102");
    for (int k = 0; k < count; ++k) {
        addDescriptor(m, uint16_t(k + 1), "<PTH>" + numbered("Arr", k) + "+Item.V\n<FRM>uint8\n");
        m.chunk(uint16_t(k + 1), {uint8_t(k)});
    }
    ASSERT_GT(m.bytes().size(), 150000u);
    auto registry = std::make_shared<KflDescriptor>();
    TableDecoder decoder(registry, false);
    decodeTwice(decoder, m.bytes());
    EXPECT_EQ(1u, decoder.legacyTableBuilds());
    EXPECT_EQ(size_t(count), decoder.table().size());
    const auto& root = decoder.get().getObject();
    ASSERT_EQ(size_t(count), root.size());
    EXPECT_EQ(R"([{"V":7}])", sjson::write(root.at("Arr00007")));
    EXPECT_EQ(R"([{"V":111}])", sjson::write(root.at(numbered("Arr", count - 1))));

    // A descriptor that changes what the table derives from is still taken at once.
    MessageBuilder changed("0102");
    changed.descriptor(1, {"<PTH>A+B.v", "<FRM>uint8"})
        .chunk(1, {1})
        .descriptor(1, {"<PTH>C.v", "<FRM>uint8"})
        .chunk(1, {2})
        .descriptor(1, {"<PTH>D+E.v", "<FRM>uint8"})
        .chunk(1, {3});
    KflParser parser;
    std::ostringstream out;
    parser.decodeToJson(changed.bytes().data(), changed.bytes().size(), out, false);
    EXPECT_EQ(R"({"A":[{"v":1}],"C":{"v":2},"D":[{"v":3}]})", out.str());
}

// Many 1.12 arrays, each of a few items, beside a large pre-1.13 array table: each array's
// rules read the table in place, no copy per array or per item.
TEST(KbemRebuildWorkTest, ArraysOfVersion112ReadTheTableInPlace) {
    const int tableSize = 5000;
    const int arrays = 20000;
    MessageBuilder m("0112");
    m.descriptor(1, {"<PTH>[", "<FRM>none"}).descriptor(2, {"<PTH>]", "<FRM>none"});
    m.descriptor(3, {"<PTH>Laps+Duration", "<FRM>uint8"});
    for (int k = 0; k < tableSize; ++k)
        addDescriptor(m, uint16_t(10 + k), "<PTH>" + numbered("Arr", k) + "+Item.V\n<FRM>uint8\n");
    for (int i = 0; i < arrays; ++i) m.chunk(1, {}).chunk(3, {uint8_t(i)}).chunk(2, {});
    ASSERT_GT(m.bytes().size(), 150000u);
    KflParser parser;
    sjson::Value json = parser.decodeToJson(m.bytes().data(), m.bytes().size(), false);
    const auto& laps = json.getObject().at("Laps").getArray();
    ASSERT_EQ(size_t(arrays), laps.size());
    EXPECT_EQ(R"({"Duration":5})", sjson::write(laps[5]));
}

// Random registries and messages of '+' marks, aliases, 1.12 arrays and descriptors replaced
// between data chunks: the table derived only when its inputs change is the one derived after
// every descriptor chunk, and so is the document.
TEST(KbemRebuildWorkTest, ArrayTableMatchesOneDerivedAfterEveryDescriptor) {
    testsupport::LogCapture log;  // refused descriptors and unknown ids are logged
    std::mt19937 random(142);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    const char* names[] = {"A", "B", "C"};
    auto component = [&] { return std::string(names[pick(3)]); };
    auto descriptorText = [&]() -> std::string {
        switch (pick(8)) {
            case 0:
                return "<PTH>" + component() + "{" + component() + "\n";
            case 1:
                return "<PTH>+" + component() + "." + component() + "\n<FRM>uint8\n";
            case 2:
            case 3:
                return "<PTH>" + component() + "+" + component() + "." + component() +
                       "\n<FRM>uint8\n";
            case 4:
                return "<PTH>" + component() + "." + component() + "+" + component() +
                       "\n<FRM>uint8\n";
            case 5:
                return "<PTH>" + component() + "\n<FRM>uint8\n";
            default:
                return "<PTH>" + component() + "." + component() + "\n<FRM>uint8\n";
        }
    };
    size_t rebuildsSaved = 0;
    for (int round = 0; round < 300; ++round) {
        bool v112 = pick(2) == 0;
        MessageBuilder m(v112 ? "0112" : "0102");
        if (v112) m.descriptor(40, {"<PTH>[", "<FRM>none"}).descriptor(41, {"<PTH>]", "<FRM>none"});
        const int chunks = 10 + pick(30);
        for (int i = 0; i < chunks; ++i) {
            int what = pick(10);
            uint16_t id = uint16_t(1 + pick(8));
            if (what < 4)
                addDescriptor(m, id, descriptorText());
            else if (v112 && what == 4)
                m.chunk(uint16_t(40 + pick(2)), {});
            else
                m.chunk(id, {uint8_t(i)});
        }
        rebuildsSaved += decodeBesideRebuilds(m.bytes(), round);
    }
    EXPECT_GT(rebuildsSaved, 0u);
}

// Random pre-1.13 messages of deeper paths, aliases and '+' marks, one id after another
// redefined between data chunks: the table kept where a change cannot reach it is the one
// derived after every descriptor chunk, and so is the document.
TEST(KbemRebuildWorkTest, RedefinitionsKeepTheTableOnlyWhereTheyCannotChangeIt) {
    testsupport::LogCapture log;  // refused descriptors and unknown ids are logged
    std::mt19937 random(145);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    const char* names[] = {"A", "B", "C", "D"};
    auto path = [&](int depth) {
        std::string p = names[pick(4)];
        for (int i = 1; i < depth; ++i) p += std::string(".") + names[pick(4)];
        return p;
    };
    auto descriptorText = [&]() -> std::string {
        switch (pick(10)) {
            case 0:
                return "<PTH>" + path(1 + pick(2)) + "{" + path(1 + pick(2)) + "\n";
            case 1:
                return "<PTH>+" + path(1 + pick(2)) + "\n<FRM>uint8\n";
            case 2:
            case 3:
                return "<PTH>" + path(1 + pick(2)) + "+" + path(1 + pick(3)) + "\n<FRM>uint8\n";
            default:
                return "<PTH>" + path(1 + pick(4)) + "\n<FRM>uint8\n";
        }
    };
    size_t rebuildsSaved = 0;
    for (int round = 0; round < 400; ++round) {
        MessageBuilder m(pick(3) == 0 ? "0112" : "0102");
        const int ids = 3 + pick(10);
        for (int id = 1; id <= ids; ++id) addDescriptor(m, uint16_t(id), descriptorText());
        const int chunks = 10 + pick(40);
        for (int i = 0; i < chunks; ++i) {
            uint16_t id = uint16_t(1 + pick(ids));
            if (pick(2) == 0)
                addDescriptor(m, id, descriptorText());
            else
                m.chunk(id, {uint8_t(i)});
        }
        rebuildsSaved += decodeBesideRebuilds(m.bytes(), round);
    }
    EXPECT_GT(rebuildsSaved, 200u);
}

namespace {

// What one id is redefined to between data chunks.
enum class Redefinition { PlainPath, PlusMark, Alias };

// Thousands of aliases, each named by a '+' mark, then one id redefined `n` times with a
// data chunk after each: the builds of the table, the work spent on it, and the bytes the
// values' parent lookups cost (the table's index kept in step included).
std::tuple<uint64_t, uint64_t, uint64_t> redefinitionWork(int n, Redefinition kind) {
    const int aliases = 2000;
    MessageBuilder m("0102");
    for (int k = 0; k < aliases; ++k) {
        addDescriptor(m, uint16_t(1 + k),
                      "<PTH>" + numbered("Deep.T", k) + "{" + numbered("Al", k) + "\n");
        addDescriptor(m, uint16_t(5001 + k), "<PTH>" + numbered("Al", k) + "+Item.V\n<FRM>uint8\n");
    }
    m.chunk(5001, {1});
    for (int i = 0; i < n; ++i) {
        switch (kind) {
            case Redefinition::PlainPath:  // below no '+' prefix
                addDescriptor(m, 9000, "<PTH>" + numbered("Free", i) + ".V\n<FRM>uint8\n");
                break;
            case Redefinition::PlusMark:  // an entry of its own, and one of another mark
                addDescriptor(m, 9000,
                              "<PTH>" + numbered("Al", i % aliases) + "+Other.W\n<FRM>uint8\n");
                break;
            case Redefinition::Alias:  // every entry may expand through it
                addDescriptor(m, 9000, "<PTH>" + numbered("X", i) + "{" + numbered("Al", 0) + "\n");
                break;
        }
        m.chunk(9000, {uint8_t(i)});
    }
    auto registry = std::make_shared<KflDescriptor>();
    TableDecoder decoder(registry, false);
    decodeTwice(decoder, m.bytes());
    if (kind == Redefinition::PlainPath && n > 0) {
        const auto& root = decoder.get().getObject();
        EXPECT_EQ("{\"V\":" + std::to_string(uint8_t(n - 1)) + "}",
                  sjson::write(root.at(numbered("Free", n - 1))));
        EXPECT_EQ(R"([{"V":1}])", sjson::write(root.at("Al00000")));
    }
    if (kind == Redefinition::PlusMark && n > 0) {
        // The last mark split the items of its prefix: the table holds both elements.
        const std::string last = numbered("Al", (n - 1) % aliases);
        EXPECT_EQ(1u, decoder.table().count(numbered("Deep.T", (n - 1) % aliases) + ".Other"));
        EXPECT_EQ(1u, decoder.table().count(last + ".Item"));
    }
    return {decoder.legacyTableBuilds(), decoder.legacyTableWork(), decoder.lookupBytes()};
}

}  // namespace

// Redefining one id between data chunks over and over, beside a large registry of aliases:
// each redefinition updates the entries it touches, so the work grows with the redefinitions
// alone; one that makes the whole table derived again each time ends the decode.
TEST(KbemRebuildWorkTest, RedefinitionsBetweenDataChunksCostLinearWork) {
    const int n = 500;
    for (auto kind : {Redefinition::PlainPath, Redefinition::PlusMark}) {
        auto [baseBuilds, base, baseLookup] = redefinitionWork(0, kind);
        auto [builds, work, lookup] = redefinitionWork(n, kind);
        auto [builds10, work10, lookup10] = redefinitionWork(10 * n, kind);
        EXPECT_EQ(1u, baseBuilds);
        EXPECT_EQ(1u, builds);
        EXPECT_EQ(1u, builds10);
        const uint64_t extra = work - base, extra10 = work10 - base;
        const std::string name = kind == Redefinition::PlainPath ? "plain" : "plus";
        RecordProperty(name + "_work_0", std::to_string(base));
        RecordProperty(name + "_work_n", std::to_string(extra));
        RecordProperty(name + "_work_10n", std::to_string(extra10));
        EXPECT_GE(extra10, 9 * extra) << name;
        EXPECT_LE(extra10, 11 * extra) << name;
        // A change of a few entries does not index the whole table again.
        RecordProperty(name + "_lookup_n", std::to_string(lookup - baseLookup));
        RecordProperty(name + "_lookup_10n", std::to_string(lookup10 - baseLookup));
        EXPECT_LE(lookup10 - baseLookup, 11 * (lookup - baseLookup)) << name;
        EXPECT_LE(lookup10 - baseLookup, uint64_t(10 * n) * 64) << name;  // not the table's size
    }
    EXPECT_THROW(redefinitionWork(n / 2, Redefinition::Alias), KbemException);
}

namespace {

using boost::posix_time::hours;
using boost::posix_time::ptime;

std::string isoTime(ptime t) {
    std::string text = boost::posix_time::to_iso_extended_string(t);
    if (text.size() == 19) text += ".000";
    return text.substr(0, 23) + "+00:00";
}

sjson::Value timeline(const std::vector<std::string>& times) {
    sjson::Array samples;
    int n = 0;
    for (const auto& t : times) {
        sjson::Object o;
        if (!t.empty()) o.emplace("TimeISO8601", sjson::Value(t));
        o.emplace("N", sjson::Value(static_cast<long long>(n++)));
        samples.emplace_back(std::move(o));
    }
    sjson::Object root;
    root.emplace("Samples", sjson::Value(std::move(samples)));
    return sjson::Value(std::move(root));
}

// The parts as the formatter always made them: each sample offered to every open part in
// the order they were opened.
std::vector<std::string> referenceParts(sjson::Value document,
                                        const TimelineJsonFormatter::Options& options) {
    using Store = TimelineJsonFormatter::TimeBasedSampleStore;
    std::vector<std::string> parts;
    std::vector<Store> stores;
    auto flushIfFull = [&](size_t i) {
        if (!stores[i].isFull()) return;
        parts.push_back(sjson::write(sjson::Value(stores[i].document())));
        stores.erase(stores.begin() + std::ptrdiff_t(i));
    };
    for (auto& element : document.getObject()["Samples"].getArray()) {
        sjson::Object& sample = element.getObject();
        auto it = sample.find("TimeISO8601");
        ptime time = it == sample.end()
                         ? ptime()
                         : TimelineJsonFormatter::iso8601TimeConversion(it->second.getStr());
        if (!time.is_special()) {
            bool taken = false;
            for (size_t i = 0; i < stores.size() && !taken; ++i) {
                if (stores[i].isTimed() && stores[i].store(sample, time)) {
                    taken = true;
                    flushIfFull(i);
                }
            }
            if (!taken) {
                stores.emplace_back(options, time, time);
                stores.back().init();
                stores.back().store(sample, time);
                flushIfFull(stores.size() - 1);
            }
            continue;
        }
        size_t untimed = stores.size();
        for (size_t i = 0; i < stores.size(); ++i)
            if (!stores[i].isTimed()) {
                untimed = i;
                break;
            }
        if (untimed == stores.size()) {
            stores.emplace_back(options, ptime(), ptime());
            stores.back().init();
        }
        stores[untimed].store(std::move(sample));
        flushIfFull(untimed);
    }
    for (auto& store : stores) parts.push_back(sjson::write(sjson::Value(store.document())));
    return parts;
}

}  // namespace

// Samples each in a week of its own: every one opens a part, and each is offered to the few
// parts near its time, not to every open one.
TEST(KbemRebuildWorkTest, TimelineSamplesAskOnlyThePartsNearTheirTime) {
    const int count = 30000;
    TimelineJsonFormatter::Options options;
    options.daysPerFile = 1;
    ptime start(boost::gregorian::date(2020, 1, 1));
    std::vector<std::string> times;
    for (int i = 0; i < count; ++i) times.push_back(isoTime(start + hours(48 * int64_t(i))));
    sjson::Value document = timeline(times);
    TimelineJsonFormatter formatter(std::weak_ptr<KflDescriptor>(), options, std::string());
    std::vector<std::string> parts = formatter.split(document);
    ASSERT_EQ(size_t(count), parts.size());
    EXPECT_EQ(R"({"Samples":[{"N":5,"TimeISO8601":")" + times[5] + "\"}]}", parts[5]);
    EXPECT_LE(formatter.storeChecks(), uint64_t(2 * count));
}

// Random times, with and without a time, at random limits: the parts are the ones every
// open part was asked for.
TEST(KbemRebuildWorkTest, TimelinePartsMatchThoseOfAskingEveryPart) {
    testsupport::LogCapture log;  // samples without a time are logged
    std::mt19937 random(1420);
    ptime start(boost::gregorian::date(2021, 3, 1));
    for (int round = 0; round < 400; ++round) {
        TimelineJsonFormatter::Options options;
        options.daysPerFile = 1 + random() % 3;
        options.samplesPerFile = random() % 4 == 0 ? 0 : 1 + random() % 6;
        const int spread = 1 + int(random() % 200);  // hours
        std::vector<std::string> times;
        const int count = 1 + int(random() % 80);
        for (int i = 0; i < count; ++i) {
            if (random() % 8 == 0)
                times.emplace_back();
            else
                times.push_back(isoTime(start + hours(int64_t(random() % unsigned(spread))) +
                                        boost::posix_time::minutes(random() % 60)));
        }
        sjson::Value document = timeline(times);
        std::vector<std::string> expected = referenceParts(document, options);
        TimelineJsonFormatter formatter(std::weak_ptr<KflDescriptor>(), options, std::string());
        EXPECT_EQ(expected, formatter.split(document)) << round;
        EXPECT_LE(formatter.storeChecks(), uint64_t(6 * count)) << round;
    }
}
