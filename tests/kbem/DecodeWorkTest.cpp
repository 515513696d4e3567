// Work of the decoders per value and per message: placing a value costs the bytes of its path,
// not those of each of its parents again; chunks share one allowance beyond their own bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "KbemTestUtil.h"
#include "kbem/JsonDecoder.h"
#include "kbem/KflDecoder.h"
#include "kbem/KflParser.h"
#include "kbem/KflStreamParser.h"
#include "platform/json/JsonText.h"

using namespace BKFL;

namespace {

// Places values both through the decoder and through the walk it had before, where each
// parent was looked up by its whole path: the oracle of the differential test.
class PlacingDecoder : public JsonDecoder {
public:
    PlacingDecoder() : JsonDecoder(std::weak_ptr<KflDescriptor>(), false) {}

    void place(const PathData& p, bool withValue, const sjson::Value& j, const ArrayData& a,
               bool separatorSeen) {
        mSeparatorSeen = separatorSeen;
        handleChunkPath(nullptr, p, withValue, j, a);
    }

    void placeByWholeParents(const PathData& p, bool withValue, const sjson::Value& j,
                             const ArrayData& a, bool separatorSeen) {
        std::string key, parent;
        if (!withValue || (a.hasStates() && a.valueArray)) {
            parent = p.path;
        } else {
            size_t dot = p.path.rfind('.');
            if (dot == std::string::npos) {
                key = p.path;
            } else {
                key = p.path.substr(dot + 1);
                parent = p.path.substr(0, dot);
            }
        }
        bool pending = p.isNewNode("");
        const Flags* rootFlags = a.state("");
        bool rootIsArray = rootFlags != nullptr;
        sjson::Value* node = &mOracleRoot;
        bool arrayHere = rootIsArray;
        if (!parent.empty()) {
            std::string prefix;
            bool skipNext = false;
            size_t start = 0;
            while (start <= parent.size()) {
                size_t dot = parent.find('.', start);
                std::string component = parent.substr(
                    start, dot == std::string::npos ? std::string::npos : dot - start);
                start = dot == std::string::npos ? parent.size() + 1 : dot + 1;
                if (component.empty()) continue;
                if (!prefix.empty()) prefix += '.';
                prefix += component;
                if (skipNext) {
                    skipNext = false;
                    arrayHere = false;
                    continue;
                }
                bool g = p.isNewNode(prefix);
                const Flags* state = a.state(prefix);
                arrayHere = state != nullptr;
                if (!arrayHere) {
                    node = &getNode(*node, component, pending, 0, 0, false, mChange);
                    pending = g;
                    continue;
                }
                uint8_t level = a.level(prefix);
                if (level == 1) {
                    bool f = g && p.path.size() > prefix.size() + 1 &&
                             p.path.find('.', prefix.size() + 1) == std::string::npos;
                    node = &getNode(*node, component, g, 1, 1, f, mChange);
                    if (prefix.size() < parent.size()) pending = g;
                    skipNext = true;
                } else if (level == 2) {
                    node = &getNode(*node, component, g, 1, 1, false, mChange);
                    pending = g;
                } else if (level == 4) {
                    const auto& flags = *state;
                    unsigned n = static_cast<unsigned>(flags.size());
                    for (unsigned i = 1; i <= n; ++i)
                        node = &getNode(*node, component, flags[n - i], i, n, flags[n - i], mChange);
                    pending = g;
                }
            }
        } else if (rootIsArray && (arraySupport() & 4)) {
            const auto& flags = *rootFlags;
            unsigned n = static_cast<unsigned>(flags.size());
            for (unsigned i = 1; i <= n; ++i)
                node = &getNode(*node, "", flags[n - i], i, n, flags[n - i], mChange);
        }
        if (withValue) {
            bool forceNew = pending || a.newItem || a.valueArray || separatorSeen;
            addValueToJson(j, *node, a.newItem ? std::string() : key, arrayHere, forceNew, mChange);
        } else if ((pending && !a.valueArray) || separatorSeen) {
            addEmptyToJson(*node, key, mChange);
        }
    }

    const sjson::Value& oracleRoot() const { return mOracleRoot; }

private:
    sjson::Value mOracleRoot;
    // The oracle's own document remembers no walk.
    uint64_t mOracleEpoch = 0;
    DocumentChange mChange{mOracleEpoch};
};

// A path of parts drawn from a few short names, now and then an empty part.
std::string randomPath(std::mt19937& rng, size_t parts) {
    static const char* const names[] = {"a", "b", "ab", ""};
    std::string path;
    for (size_t i = 0; i < parts; ++i) {
        if (i) path += '.';
        path += names[rng() % 8 == 0 ? 3 : rng() % 3];
    }
    return path;
}

// The beginning of `path` up to one of its dots, or all of it.
std::string someParent(std::mt19937& rng, const std::string& path) {
    std::vector<size_t> ends{path.size()};
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '.') ends.push_back(i);
    return path.substr(0, ends[rng() % ends.size()]);
}

void fillTable(std::mt19937& rng, JsonDecoder::ArrayData& t, const std::vector<std::string>& paths,
               int entries) {
    for (int i = 0; i < entries; ++i) {
        std::string key = rng() % 6 == 0 ? randomPath(rng, 1 + rng() % 6)
                                         : someParent(rng, paths[rng() % paths.size()]);
        if (rng() % 20 == 0) key.clear();
        JsonDecoder::Flags flags;
        for (unsigned k = 0, n = 1 + rng() % 3; k < n; ++k) flags.push_back(rng() % 2);
        const uint8_t levels[] = {1, 2, 4, 3};
        t.set(key, flags, levels[rng() % 4]);
        // Tables whose levels lack a path, or hold one their states do not.
        if (rng() % 10 == 0) t.levels.erase(key);
        if (rng() % 10 == 0) t.levels[someParent(rng, paths[rng() % paths.size()])] = 2;
    }
}

// A message of a named array at the path of `arrayParts` parts, whose items hold a value
// `valueParts` parts below it, `values` times.
std::vector<uint8_t> longItemPaths(size_t arrayParts, size_t valueParts, int values) {
    std::string array = "p";
    for (size_t i = 1; i < arrayParts; ++i) array += ".p";
    std::string below = "i";
    for (size_t i = 0; i < valueParts; ++i) below += ".q";
    MessageBuilder m("0113");
    m.chunk(0, descriptorPayload(1, "<PTH>" + array + "[i\n"));
    m.chunk(0, descriptorPayload(2, "<PTH>" + below + ".v\n<FRM>uint8\n"));
    m.chunk(0, descriptorPayload(3, "<PTH>,\n"));
    m.chunk(1, {});
    for (int i = 0; i < values; ++i) m.chunk(2, {uint8_t(i)}).chunk(3, {});
    return m.bytes();
}

// Pre-1.12 arrays spread along one long path, and values at its end.
std::vector<uint8_t> legacyArraysAlongAPath(size_t parts, size_t arrays, int values) {
    MessageBuilder m("0102");
    std::string path = "p";
    for (size_t i = 1; i < parts; ++i) path += ".p";
    uint16_t id = 1;
    for (size_t at = parts / (arrays + 1); id <= arrays; at += parts / (arrays + 1)) {
        std::string marked = path;
        marked[2 * at - 1] = '+';
        m.chunk(0, descriptorPayload(id++, "<PTH>" + marked + ".v\n<FRM>uint8\n"));
    }
    for (int i = 0; i < values; ++i) m.chunk(id - 1, {uint8_t(i)});
    return m.bytes();
}

struct PathWork {
    uint64_t lookups = 0;
    std::string json;
};

PathWork decodeJson(const std::vector<uint8_t>& m) {
    auto registry = std::make_shared<KflDescriptor>();
    JsonDecoder decoder(registry, false);
    DataBuffer buffer{m.data(), m.size(), 0};
    KflStreamParser(false).parse(decoder, buffer, true);
    std::ostringstream out;
    decoder.get(out);
    return {decoder.lookupBytes(), out.str()};
}

// `count` chunks of a group holding only a named array whose items take no bytes, each with a
// count far beyond what its four bytes could hold.
std::vector<uint8_t> zeroWidthItemChunks(int count) {
    MessageBuilder m("0113");
    m.descriptor(4, {"<PTH>D", "<FRM>d0"})
        .descriptor(2, {"<PTH>L[&4", "<FRM>uint32"})
        .descriptor(3, {"<GRP>2"});
    for (int i = 0; i < count; ++i) m.chunk(3, le(0x7FFFFFFF, 4));
    return m.bytes();
}

}  // namespace

// Random tables (own and base entries, paths sharing beginnings, empty parts, '+' marks
// anywhere) place every value where looking up each whole parent placed it.
TEST(DecodeWorkTest, ParentsLookedUpPartByPartPlaceAsWholePathsDid) {
    std::mt19937 rng(1455);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> paths;
        for (int i = 0; i < 6; ++i) paths.push_back(randomPath(rng, 1 + rng() % 12));
        // Paths that share their beginning with another.
        for (int i = 0; i < 6; ++i)
            paths.push_back(someParent(rng, paths[rng() % paths.size()]) + "." +
                            randomPath(rng, 1 + rng() % 5));
        JsonDecoder::ArrayData base;
        // Small tables are searched per value, large ones indexed.
        auto entries = [&] {
            return static_cast<int>(rng() % 3 == 0 ? 40 + rng() % 30 : rng() % 8);
        };
        fillTable(rng, base, paths, entries());
        JsonDecoder::ArrayData table;
        fillTable(rng, table, paths, entries());
        if (rng() % 2) table.base = &base;
        PlacingDecoder decoder;
        for (int v = 0; v < 40; ++v) {
            // Tables change between values, as open arrays do.
            if (rng() % 10 == 0) fillTable(rng, table, paths, 1);
            if (rng() % 15 == 0) fillTable(rng, base, paths, 1);
            table.valueArray = rng() % 6 == 0;
            table.newItem = rng() % 6 == 0;
            JsonDecoder::PathData p;
            p.path = paths[rng() % paths.size()];
            p.plusMarker = rng() % 2;
            p.plusPosition =
                rng() % 3 == 0 ? rng() % (p.path.size() + 2) : someParent(rng, p.path).size();
            const bool withValue = rng() % 5 != 0;
            const bool separator = rng() % 8 == 0;
            const sjson::Value j(static_cast<long long>(v));
            decoder.place(p, withValue, j, table, separator);
            decoder.placeByWholeParents(p, withValue, j, table, separator);
            ASSERT_EQ(sjson::write(decoder.oracleRoot()), sjson::write(decoder.get()))
                << "round " << round << " value " << v << " path " << p.path;
        }
    }
}

// Open arrays whose paths share a long beginning with the value's, and pre-1.12 arrays along
// it: ten times the parts, about ten times the lookups, where whole-parent lookups compared
// the shared beginning once per part (a hundred times).
TEST(DecodeWorkTest, PlacingAValueLooksUpWorkOfItsPath) {
    struct Case {
        const char* name;
        std::vector<uint8_t> (*message)(size_t parts);
    } cases[] = {
        {"open named array", [](size_t parts) { return longItemPaths(parts / 2, parts / 2, 100); }},
        {"few pre-1.12 arrays", [](size_t parts) { return legacyArraysAlongAPath(parts, 5, 100); }},
        // Enough to be indexed rather than searched per value.
        {"many pre-1.12 arrays",
         [](size_t parts) { return legacyArraysAlongAPath(parts, 40, 100); }},
    };
    for (const auto& c : cases) {
        const PathWork small = decodeJson(c.message(50));
        const PathWork large = decodeJson(c.message(500));
        std::printf("%s: lookup bytes %llu at 50 parts, %llu at 500\n", c.name,
                    static_cast<unsigned long long>(small.lookups),
                    static_cast<unsigned long long>(large.lookups));
        EXPECT_GT(small.lookups, 0u) << c.name;
        EXPECT_LE(large.lookups, 12 * small.lookups) << c.name;
        // Each value: its path looked up once against each array path.
        EXPECT_LE(large.lookups, 100u * 16 * 1024) << c.name;
        EXPECT_NE(large.json.find(R"("v":)"), std::string::npos) << c.name;
    }
}

// A count far beyond its bytes, of items that take none: both roads place them until the
// meter's budget ends the decode, never past it, rather than answering with the rest left out.
TEST(DecodeWorkTest, ZeroWidthItemCountsEndAtTheMetersBudget) {
    const int counts[2] = {3, 300};
    for (int k = 0; k < 2; ++k) {
        const auto m = zeroWidthItemChunks(counts[k]);
        auto registry = std::make_shared<KflDescriptor>();
        KflDecoder kfl(registry);
        DataBuffer buffer{m.data(), m.size(), 0};
        EXPECT_THROW(KflStreamParser(false).parse(kfl, buffer, true), KbemException);
        EXPECT_GT(kfl.recordCount(), 8192u) << counts[k];
        EXPECT_LE(kfl.recordCount(), kfl.workSpent()) << counts[k];
        EXPECT_LE(kfl.workSpent(), kfl.meter().workBudget() + 1024) << counts[k];
        EXPECT_LE(kfl.meter().workBudget(),
                  DecoderBase::kWorkPerByte * m.size() + DecoderBase::kWorkFloor)
            << counts[k];

        JsonDecoder json(registry, false);
        buffer.position = 0;
        EXPECT_THROW(KflStreamParser(false).parse(json, buffer, true), KbemException)
            << counts[k];
        EXPECT_LE(json.meter().peakKept(), json.meter().keptBudget() + 1024) << counts[k];
        EXPECT_LE(json.workSpent(), json.meter().workBudget() + 1024) << counts[k];
        EXPECT_LE(json.meter().workBudget(),
                  DecoderBase::kWorkPerByte * m.size() + DecoderBase::kWorkFloor)
            << counts[k];
    }
}

// A count of items that take no bytes, within what the message pays for: every item the count
// announces is placed, on both roads (items past the first few thousand were once left out of
// the JSON road's answer, which still said OK).
TEST(DecodeWorkTest, EveryZeroWidthItemACountAnnouncesIsPlaced) {
    const int counts[2] = {100, 10000};
    size_t kflRecords[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        MessageBuilder b("0113");
        b.descriptor(4, {"<PTH>D", "<FRM>d0"})
            .descriptor(2, {"<PTH>L[&4", "<FRM>uint32"})
            .descriptor(3, {"<GRP>2"})
            .chunk(3, le(counts[k], 4));
        const auto m = b.bytes();
        auto registry = std::make_shared<KflDescriptor>();

        JsonDecoder json(registry, false);
        DataBuffer buffer{m.data(), m.size(), 0};
        KflStreamParser(false).parse(json, buffer, true);
        ASSERT_EQ(json.get().type(), sjson::Value::Type::Object) << counts[k];
        const auto& items = json.get().getObject().at("L");
        ASSERT_EQ(items.type(), sjson::Value::Type::Array) << counts[k];
        EXPECT_EQ(items.getArray().size(), static_cast<size_t>(counts[k]));
        EXPECT_LE(json.workSpent(), json.meter().workBudget());

        KflDecoder kfl(registry);
        buffer.position = 0;
        KflStreamParser(false).parse(kfl, buffer, true);
        kflRecords[k] = kfl.recordCount();
    }
    // The tree road: one record an item, past the same records around the list.
    EXPECT_EQ(kflRecords[1] - kflRecords[0], static_cast<size_t>(counts[1] - counts[0]));
}

namespace {

// Works out every value's placement anew: what replaying kept placements must equal.
class PlacingAnewDecoder : public JsonDecoder {
public:
    explicit PlacingAnewDecoder(std::weak_ptr<KflDescriptor> registry)
        : JsonDecoder(std::move(registry), false) {
        mKeepPlacements = false;
    }
};

struct Decoded {
    std::string json;
    uint64_t work, parts, prefixBytes, lookupBytes;
    bool operator==(const Decoded& o) const {
        return json == o.json && work == o.work && parts == o.parts &&
               prefixBytes == o.prefixBytes && lookupBytes == o.lookupBytes;
    }
};

template <typename Decoder>
Decoded decodeWith(const std::vector<uint8_t>& m) {
    auto registry = std::make_shared<KflDescriptor>();
    Decoder decoder(registry);
    DataBuffer buffer{m.data(), m.size(), 0};
    std::string json;
    try {
        KflStreamParser(false).parse(decoder, buffer, true);
        json = sjson::write(decoder.get());
    } catch (const KbemException& e) {
        json = std::string("exception: ") + e.what();
    }
    return {json, decoder.workSpent(), decoder.pathParts(), decoder.prefixBytes(),
            decoder.lookupBytes()};
}

struct KeepingDecoder : JsonDecoder {
    explicit KeepingDecoder(std::weak_ptr<KflDescriptor> registry)
        : JsonDecoder(std::move(registry), false) {}
};

std::vector<uint8_t> u8(int v) { return {uint8_t(v)}; }

// A named array Samples of `count` items, each a group of a marked uint32 time and one member
// of the lines given; the group chunks follow.
MessageBuilder samplesOf(std::initializer_list<const char*> member, uint32_t count) {
    MessageBuilder b("0113");
    b.descriptor(1, {"<PTH>+Time", "<FRM>uint32"})
        .descriptor(2, member)
        .descriptor(3, {"<GRP>1,2"})
        .descriptor(8, {"<PTH>Samples[&3", "<FRM>uint32"})
        .chunk(8, le(count, 4));
    return b;
}

}  // namespace

// Values of one descriptor repeated under the same open arrays, or none, replay the placement
// of the first; the document, the work charged and the counters are those of working each one
// out anew, where the open arrays, the item they wait for or the descriptors change between
// values.
TEST(DecodeWorkTest, KeptPlacementsPlaceAsWorkingThemOutAnew) {
    std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
    {
        MessageBuilder b = samplesOf({"<PTH>HR", "<FRM>uint8,nill=255"}, 6);
        for (int i = 0; i < 6; ++i) b.chunk(3, cat({le(1000 + i, 4), u8(i == 2 ? 255 : 60 + i)}));
        cases.emplace_back("samples of a group", b.bytes());
    }
    {
        // Each Lap.D after an opening begins an item; the ones after it fill that item.
        MessageBuilder b("0113");
        b.descriptor(1, {"<PTH>Laps[Lap"}).descriptor(2, {"<PTH>]"});
        b.descriptor(3, {"<PTH>Lap.D", "<FRM>uint8"}).descriptor(4, {"<PTH>Lap.+E", "<FRM>uint8"});
        for (int round = 0; round < 3; ++round) {
            b.chunk(1, {});
            for (int i = 0; i < 4; ++i) b.chunk(i % 2 ? 4 : 3, u8(round * 10 + i));
            b.chunk(2, {});
        }
        cases.emplace_back("arrays closed and opened again", b.bytes());
    }
    {
        MessageBuilder b("0113");
        b.descriptor(1, {"<PTH>n0[n1"}).descriptor(2, {"<PTH>n1[n2"}).descriptor(5, {"<PTH>]"});
        b.descriptor(3, {"<PTH>n1.a", "<FRM>uint8"}).descriptor(4, {"<PTH>n2.v", "<FRM>uint8"});
        b.chunk(1, {});
        for (int outer = 0; outer < 3; ++outer) {
            b.chunk(3, u8(outer)).chunk(2, {});
            for (int i = 0; i < 3; ++i) b.chunk(4, u8(outer * 10 + i));
            b.chunk(5, {}).chunk(3, u8(100 + outer));
        }
        b.chunk(5, {});
        cases.emplace_back("nested arrays", b.bytes());
    }
    {
        // Two arrays of one item path, one after the other, each item begun by another member.
        MessageBuilder b("0113");
        b.descriptor(1, {"<PTH>A[Item"}).descriptor(2, {"<PTH>B[Item"}).descriptor(5, {"<PTH>]"});
        b.descriptor(3, {"<PTH>Item.x", "<FRM>uint8"}).descriptor(4, {"<PTH>Item.y", "<FRM>uint8"});
        for (uint16_t opener : {1, 2, 1}) {
            b.chunk(opener, {}).chunk(4, u8(opener));
            for (int i = 0; i < 3; ++i) b.chunk(3, u8(opener * 10 + i));
            b.chunk(5, {});
        }
        cases.emplace_back("arrays of one item path", b.bytes());
    }
    {
        // A member redefined between samples, again and again: a descriptor made anew may
        // take the place in memory of one gone before.
        MessageBuilder b = samplesOf({"<PTH>HR", "<FRM>uint8"}, 12);
        const char* names[] = {"<PTH>HR", "<PTH>Pulse", "<PTH>+Beat", "<PTH>HR2"};
        for (int i = 0; i < 12; ++i) {
            if (i % 3 == 2) b.descriptor(2, {names[(i / 3) % 4], "<FRM>uint8"});
            b.chunk(3, cat({le(2000 + i, 4), u8(i)}));
        }
        cases.emplace_back("members redefined between samples", b.bytes());
    }
    {
        // Counted arrays inside the items of a named array.
        MessageBuilder b("0113");
        b.descriptor(1, {"<PTH>+T", "<FRM>uint16"})
            .descriptor(2, {"<PTH>V", "<FRM>uint8"})
            .descriptor(4, {"<PTH>Vs[&2", "<FRM>uint8"})
            .descriptor(3, {"<GRP>1,4"})
            .descriptor(8, {"<PTH>Rows[&3", "<FRM>uint32"})
            .chunk(8, le(4, 4));
        for (int i = 0; i < 4; ++i) b.chunk(3, cat({le(i, 2), u8(i % 3), u8(7), u8(8), u8(9)}));
        cases.emplace_back("counted arrays in items", b.bytes());
    }
    {
        // A member whose path passes the bound once inside the array: refused every time.
        const std::string longPath = "<PTH>" + std::string(1020, 'p');
        MessageBuilder b = samplesOf({longPath.c_str(), "<FRM>uint8"}, 3);
        for (int i = 0; i < 3; ++i) b.chunk(3, cat({le(3000 + i, 4), u8(i)}));
        cases.emplace_back("a path too long inside the array", b.bytes());
    }
    {
        // The table of kept placements filled by values of other descriptors first, and a
        // member whose placement takes more steps than are kept.
        std::string deep = "<PTH>d";
        for (int i = 0; i < 80; ++i) deep += ".p" + std::to_string(i);
        MessageBuilder b = samplesOf({deep.c_str(), "<FRM>uint8"}, 4);
        for (uint16_t i = 0; i < 300; ++i)
            b.descriptor(400 + i, {("<PTH>F" + std::to_string(i)).c_str(), "<FRM>uint8"});
        for (uint16_t i = 0; i < 300; ++i) b.chunk(400 + i, u8(i));
        for (int i = 0; i < 4; ++i) b.chunk(3, cat({le(4000 + i, 4), u8(i)}));
        cases.emplace_back("a full table and a long placement", b.bytes());
    }
    {
        // Values with no array open, before an array, in it and after it: plain and marked
        // paths and a separator.
        MessageBuilder b("0113");
        b.descriptor(1, {"<PTH>H.a.b", "<FRM>uint8"}).descriptor(2, {"<PTH>H.+c", "<FRM>uint8"});
        b.descriptor(3, {"<PTH>,"}).descriptor(6, {"<PTH>Top", "<FRM>uint8"});
        b.descriptor(4, {"<PTH>L[H"}).descriptor(5, {"<PTH>]"});
        for (int i = 0; i < 3; ++i) {
            b.chunk(1, u8(i)).chunk(2, u8(10 + i)).chunk(6, u8(20 + i));
            if (i == 1) b.chunk(3, {});
        }
        b.chunk(4, {}).chunk(1, u8(30)).chunk(2, u8(31)).chunk(5, {});
        b.chunk(1, u8(40)).chunk(2, u8(41)).chunk(6, u8(42));
        cases.emplace_back("no array open", b.bytes());
    }
    for (const auto& [name, m] : cases) {
        const Decoded anew = decodeWith<PlacingAnewDecoder>(m);
        const Decoded kept = decodeWith<KeepingDecoder>(m);
        EXPECT_EQ(kept.json, anew.json) << name;
        EXPECT_TRUE(kept == anew) << name << ": work " << kept.work << " against " << anew.work
                                  << ", parts " << kept.parts << " against " << anew.parts;
        EXPECT_EQ(anew.json.find("exception"), std::string::npos) << name << ": " << anew.json;
    }
}

// Walks remembered between values end where walking the document anew does, however the
// values before changed it: members added and replaced, nil values and numbers over each other,
// objects made anew by a marked path, empty members, separators, arrays opened, filled and
// closed, and descriptors redefined; drawn at random, before 1.12's rules and after 1.13's.
TEST(DecodeWorkTest, RememberedWalksEndWhereWalkingAnewDoes) {
    const char* const paths[] = {"a",     "a.b",   "a.+b",  "+a.c",  "a.b.c", "a.b.+d", "b",
                                 "b.a",   "L.x",   "L.+y",  "I.v",   "I.+w",  "a.b.c.d.e",
                                 "a.b.c.d.+f", "S.t", "S.+t"};
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        const char* version = round % 3 == 0 ? "0111" : "0113";
        MessageBuilder b(version);
        auto define = [&](uint16_t id) {
            const std::string path = std::string("<PTH>") + paths[random() % std::size(paths)];
            b.descriptor(id, {path.c_str(), random() % 3 ? "<FRM>uint8,nill=255" : "<FRM>uint8"});
        };
        for (uint16_t id = 1; id <= 6; ++id) define(id);
        b.descriptor(7, {"<PTH>,"}).descriptor(8, {"<PTH>L[I"}).descriptor(9, {"<PTH>]"});
        b.descriptor(10, {"<GRP>1,2,3"}).descriptor(11, {"<PTH>a["}).descriptor(12, {"<PTH>b[I"});
        for (int i = 0; i < 60; ++i) {
            const unsigned pick = random() % 20;
            if (pick < 12)
                b.chunk(uint16_t(1 + random() % 6), u8(random() % 4 == 0 ? 255 : int(random() % 9)));
            else if (pick < 14)
                b.chunk(10, {uint8_t(random() % 9), 255, uint8_t(random() % 9)});
            else if (pick == 14)
                b.chunk(7, {});
            else if (pick == 15)
                b.chunk(uint16_t(8 + (random() % 2) * 3 + (random() % 2)), {});
            else if (pick == 16)
                b.chunk(9, {});
            else
                define(uint16_t(1 + random() % 6));
        }
        const Decoded anew = decodeWith<PlacingAnewDecoder>(b.bytes());
        const Decoded kept = decodeWith<KeepingDecoder>(b.bytes());
        ASSERT_EQ(anew.json, kept.json) << "round " << round;
        ASSERT_TRUE(kept == anew) << "round " << round;
    }
}

// Values on a path of many parts, one after the other, walk the document twice: the walk that
// makes the path, and the one that finds it unchanged; the others end where it did.
TEST(DecodeWorkTest, ValuesOnOnePathWalkItTwice) {
    struct StepsDecoder : JsonDecoder {
        explicit StepsDecoder(std::weak_ptr<KflDescriptor> registry)
            : JsonDecoder(std::move(registry), false) {}
        using JsonDecoder::walkSteps;
    };
    std::string path = "<PTH>Samples";
    for (int i = 1; i < 47; ++i) path += ".p" + std::to_string(i);
    MessageBuilder b("0113");
    b.descriptor(1, {path.c_str(), "<FRM>uint8"});
    for (int i = 0; i < 1000; ++i) b.chunk(1, u8(i));
    auto registry = std::make_shared<KflDescriptor>();
    StepsDecoder decoder(registry);
    DataBuffer buffer{b.bytes().data(), b.bytes().size(), 0};
    KflStreamParser(false).parse(decoder, buffer, true);
    EXPECT_EQ(2u * 46, decoder.walkSteps());
    EXPECT_NE(std::string::npos, sjson::write(decoder.get()).find("\"p46\":231"));
    EXPECT_EQ(decodeWith<PlacingAnewDecoder>(b.bytes()).json, sjson::write(decoder.get()));
}
