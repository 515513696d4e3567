#include "kbem/KflEncoder.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <random>
#include <sstream>

#include "KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "kbem/KflStreamParser.h"
#include "support/DeepXml.h"

using namespace BKFL;
namespace pt = boost::property_tree;
using Bytes = std::vector<uint8_t>;

namespace {

using Chunks = std::vector<std::pair<uint16_t, Bytes>>;

Chunks chunksOf(const Bytes& message) {
    Chunks out;
    DataBuffer b{message.data(), message.size(), 8};
    while (b.position < b.size) {
        auto h = KflStreamParser::parseChunkHeader(b);
        out.emplace_back(
            h.id, Bytes(message.begin() + b.position, message.begin() + b.position + h.size));
        b.position += h.size;
    }
    return out;
}

std::unique_ptr<KflParser> loaded(const MessageBuilder& m) {
    auto p = std::make_unique<KflParser>();
    p->decode(m.bytes().data(), m.bytes().size());
    return p;
}

Bytes withDescriptors(const MessageBuilder& descriptors, const Bytes& data, bool after) {
    const Bytes& d = descriptors.bytes();
    Bytes out(data.begin(), data.begin() + 8);
    const Bytes first(after ? data.begin() + 8 : d.begin() + 8, after ? data.end() : d.end());
    const Bytes second(after ? d.begin() + 8 : data.begin() + 8, after ? d.end() : data.end());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

MessageBuilder namedLaps() {
    MessageBuilder m("0113");
    m.descriptor(1, {"<PTH>Lap.Time", "<FRM>uint8"})
        .descriptor(2, {"<PTH>Laps[Lap", "<FRM>uint16"})
        .descriptor(4, {"<PTH>]"})
        .descriptor(5, {"<PTH>,"});
    return m;
}

}  // namespace

TEST(KflEncoderTest, ExplicitTags) {
    const std::string t = KflDescriptor::KFL_EXPLICIT_TAG;
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"<a>x</a>", "<a>x</a>"},
        {"<a>x<b>1</b></a>", "<a><" + t + ">x</" + t + "><b>1</b></a>"},
        {"<a><b>1</b>x</a>", "<a><b>1</b><" + t + ">x</" + t + "></a>"},
        {"<a><b>1</b> </a>", "<a><b>1</b> </a>"},
        {"<a>", "<a>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(KflEncoder::addExplicitTags(c.in), c.out) << c.in;
}

namespace {

// The explicit-tag pass as it stood when it inserted each opening tag into the text written so
// far: the oracle the one-pass form must match byte for byte.
std::string explicitTagsOracle(const std::string& text) {
    if (text.empty()) return text;
    const std::string open = "<" + KflDescriptor::KFL_EXPLICIT_TAG + ">";
    const std::string close = "</" + KflDescriptor::KFL_EXPLICIT_TAG + ">";
    int kind = 0, lastKind = 0;
    bool textSeen = false;
    size_t mark = 0;
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        char c = text[i];
        char next = text[i + 1];
        if (c == '/') {
            if (next == '>') kind = 2;
        } else if (c == '<') {
            kind = next == '/' ? 2 : 1;
            if (textSeen && (lastKind == 2 || lastKind == kind)) {
                out.insert(std::min(mark, out.size()), open);
                out += close;
            }
        } else if (c == '>') {
            mark = out.size() + 1;
            textSeen = false;
            lastKind = kind;
            kind = 0;
        } else if (kind == 0 && !std::isspace(static_cast<unsigned char>(c))) {
            textSeen = true;
        }
        out += c;
    }
    out += text.back();
    return out;
}

// Well-formed XML of every kind of content the pass looks at: text runs with '/' and '>',
// comments and CDATA full of '<', '>' and '/', attributes holding "/>", instructions, empty
// and nested elements.
class XmlShapes {
public:
    explicit XmlShapes(uint32_t seed) : mRandom(seed) {}

    std::string document() {
        std::string out;
        if (pick(3) == 0) out += "<?xml version=\"1.0\"?>" + blanks();
        element(out, 0);
        return out + blanks();
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(mRandom); }
    std::string from(const char* alphabet, size_t most) {
        std::string out;
        const size_t length = std::char_traits<char>::length(alphabet);
        for (size_t n = pick(most + 1); n != 0; --n) out += alphabet[pick(length)];
        return out;
    }
    std::string blanks() { return from(" \t\n", 2); }
    std::string name() { return std::string(1, "abcTx"[pick(5)]); }

    void element(std::string& out, unsigned depth) {
        const std::string tag = name();
        out += "<" + tag;
        if (pick(4) == 0) out += " k=\"" + from("a/> ", 4) + "\"";
        if (pick(5) == 0) {
            out += blanks() + "/>";
            return;
        }
        out += ">";
        for (size_t n = pick(6); n != 0; --n) {
            switch (pick(depth < 5 ? 7 : 5)) {
                case 0:
                case 1:
                    out += from("xy /> \t", 5) + (pick(4) == 0 ? "&lt;" : "");
                    break;
                case 2:
                    out += "<!--" + from("<</>a x", 8) + "-->";
                    break;
                case 3:
                    out += "<![CDATA[" + from("<</>a x", 8) + "]]>";
                    break;
                case 4:
                    out += pick(2) ? "<?p " + from("a</>", 4) + "?>" : blanks();
                    break;
                default:
                    element(out, depth + 1);
            }
        }
        out += "</" + tag + blanks() + ">";
    }

    std::mt19937 mRandom;
};

}  // namespace

TEST(KflEncoderTest, ExplicitTagsMatchTheInsertingPass) {
    size_t changed = 0;
    for (uint32_t seed = 0; seed < 5000; ++seed) {
        const std::string xml = XmlShapes(seed).document();
        const std::string tagged = KflEncoder::addExplicitTags(xml);
        ASSERT_EQ(tagged, explicitTagsOracle(xml)) << xml;
        if (tagged != xml) ++changed;
    }
    // Many documents get tags: the shapes reach the insertions, not only the copy.
    EXPECT_GT(changed, 1000u);
}

// Every '<' after text in a comment asks for an opening tag at the same earlier point.
TEST(KflEncoderTest, ExplicitTagsOfManyOpeningsAtOnePoint) {
    const std::string open = "<" + KflDescriptor::KFL_EXPLICIT_TAG + ">";
    const std::string close = "</" + KflDescriptor::KFL_EXPLICIT_TAG + ">";
    auto input = [](size_t n) {
        return "<kfl><TimelinePart>x<!--" + std::string(n, '<') + "--></TimelinePart></kfl>";
    };
    auto expected = [&](size_t n) {
        std::string out = "<kfl><TimelinePart>";
        for (size_t k = 0; k <= n; ++k) out += open;
        out += "x" + close + "<!--";
        for (size_t k = 0; k < n; ++k) out += close + "<";
        return out + "--></TimelinePart></kfl>";
    };
    EXPECT_EQ(explicitTagsOracle(input(1000)), expected(1000));
    EXPECT_EQ(KflEncoder::addExplicitTags(input(320000)), expected(320000));
}

// Text whose explicit tags would pass the reader's bound is refused as the tags grow past it:
// 51 bytes of tags for each '<' of a comment, so 700,000 of them would make 36 MB.
TEST(KflEncoderTest, ExplicitTagsPastTheBoundAreRefusedAsTheyGrow) {
    const std::string xml =
        "<kfl><TimelinePart>x<!--" + std::string(700000, '<') + "--></TimelinePart></kfl>";
    ASSERT_LE(xml.size(), KflEncoder::kMaxXmlSize);
    size_t made = 0;
    bool refused = false;
    try {
        made = KflEncoder::addExplicitTags(xml).size();
    } catch (const pt::xml_parser_error&) {
        refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(made, KflEncoder::kMaxXmlSize);
    // The encode refuses it as it refused the text it made: no message.
    auto p = loaded(namedLaps());
    EXPECT_EQ(p->encode(xml, "", 0), 0u);
    EXPECT_TRUE(p->data().empty());
}

TEST(KflEncoderTest, ChunkSequences) {
    MessageBuilder first("0102");
    first.descriptor(1, {"<PTH>S+T", "<FRM>uint8"}).descriptor(2, {"<PTH>S.U", "<FRM>uint8"});
    MessageBuilder firstContainer("0102");
    firstContainer.descriptor(1, {"<PTH>S+T.V", "<FRM>uint8"})
        .descriptor(2, {"<PTH>S.U", "<FRM>uint8"});
    MessageBuilder alias("0102");
    alias.descriptor(1, {"<PTH>Log{Sample"})
        .descriptor(2, {"<PTH>Sample.Time", "<FRM>uint8"})
        .descriptor(3, {"<PTH>}", "<FRM>uint8"});
    MessageBuilder nil("0102");
    nil.descriptor(1, {"<PTH>R.X", "<FRM>uint8,nill=255"});
    MessageBuilder noNil("0102");
    noNil.descriptor(1, {"<PTH>R.X", "<FRM>uint8"});
    struct Case {
        const char* name;
        MessageBuilder descriptors;
        const char* xml;
        const char* root;
        Chunks chunks;
    } cases[] = {
        {"first member moves to the front",
         first,
         "<S><U>1</U><T>2</T></S>",
         "",
         {{1, {2}}, {2, {1}}}},
        {"a first member that is a container keeps its place",
         firstContainer,
         "<S><U>1</U><T><V>2</V></T></S>",
         "",
         {{2, {1}}, {1, {2}}}},
        {"named array",
         namedLaps(),
         "<Laps><Lap><Time>5</Time></Lap><Lap><Time>6</Time></Lap></Laps>",
         "",
         {{2, {2, 0}}, {1, {5}}, {5, {}}, {1, {6}}, {4, {}}}},
        {"alias closed at the end",
         alias,
         "<Log><Time>5</Time></Log>",
         "",
         {{1, {}}, {2, {5}}, {3, {1}}}},
        {"xsi:nil", nil, "<R><X xsi:nil=\"true\"/></R>", "", {{1, {255}}}},
        {"empty text is nil", nil, "<R><X></X></R>", "", {{1, {255}}}},
        {"xsi:nil without nil value", noNil, "<R><X xsi:nil=\"true\"/></R>", "", {}},
        {"empty text without nil value", noNil, "<R><X></X></R>", "", {{1, {}}}},
        {"root path not in the tree", noNil, "<Device><X>1</X></Device>", "Settings", {}},
        {"root path", noNil, "<A><R><X>1</X></R></A>", "A.R", {}},
    };
    for (auto& c : cases) {
        auto p = loaded(c.descriptors);
        EXPECT_NE(p->encode(std::string(c.xml), c.root, 0), 0u) << c.name;
        EXPECT_EQ(chunksOf(p->data()), c.chunks) << c.name;
    }
}

TEST(KflEncoderTest, BadXmlGivesNoMessage) {
    auto p = loaded(namedLaps());
    const std::string deep = std::string(100000, '<') + "a";
    std::string nested;
    for (int i = 0; i < 2000; ++i) nested += "<a>";
    for (const std::string& xml : {std::string("<a>"), deep, nested}) {
        EXPECT_EQ(p->encode(xml, "", 0), 0u);
        EXPECT_TRUE(p->data().empty());
    }
}

// Tags hidden in attribute values, CDATA and comments nest the tree as deep as plain ones: such
// text is no XML to encode, nor to give explicit tags.
TEST(KflEncoderTest, DeepTextIsRefusedWhateverHidesItsTags) {
    auto p = loaded(namedLaps());
    for (const auto& opener : testsupport::kDeepOpeners) {
        const std::string xml = testsupport::deepXml(opener.text, 100000, true, "<r>", "</r>");
        EXPECT_EQ(KflEncoder::addExplicitTags(xml), xml) << opener.name;
        EXPECT_EQ(p->encode(xml, "", 0), 0u) << opener.name;
        EXPECT_TRUE(p->data().empty()) << opener.name;
    }
}

// Entity definitions are not expanded: the reader knows only the predefined entities.
TEST(KflEncoderTest, EntitiesAreNotExpanded) {
    MessageBuilder m("0102");
    m.descriptor(1, {"<PTH>R.X", "<FRM>utf8"});
    auto p = loaded(m);
    const std::string xml =
        "<!DOCTYPE R [<!ENTITY e \"boom\"><!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
        "<R><X>&e;&f;&amp;</X></R>";
    ASSERT_NE(p->encode(xml, "", 0), 0u);
    const std::string text = "&e;&f;&";
    Bytes payload(text.begin(), text.end());
    payload.push_back(0);
    EXPECT_EQ(chunksOf(p->data()), (Chunks{{1, payload}}));
}

// KFL XML encoded and decoded again, with the descriptors before or after the data.
TEST(KflEncoderTest, RoundTrips) {
    MessageBuilder settings("0102");
    settings.descriptor(1, {"<PTH>Settings.Name", "<FRM>utf8"})
        .descriptor(2, {"<PTH>Settings+Alarm.Time", "<FRM>utc32"})
        .descriptor(3, {"<PTH>Settings.Alarm.On", "<FRM>bool"})
        .descriptor(4, {"<PTH>Settings.Mode", "<FRM>enum:0=Off,1=On"})
        .descriptor(5, {"<PTH>Settings.Gone", "<FRM>uint16,nill=65535"})
        .descriptor(6, {"<PTH>Settings.Ratio", "<FRM>float64,prec=2"});
    MessageBuilder group("0102");
    group.descriptor(1, {"<PTH>Log+Entry.Time", "<FRM>uint32"})
        .descriptor(2, {"<PTH>Log.Entry.Hr", "<FRM>uint8"})
        .descriptor(3, {"<GRP>1,2"});
    struct Case {
        const char* name;
        MessageBuilder descriptors;
        std::string body;
    } cases[] = {
        {"settings", settings,
         "<Settings>\n\t<Name>Watch</Name>\n\t<Alarm>\n\t\t<Time>2020-09-13T12:26:40.000+00:00</"
         "Time>\n"
         "\t\t<On>true</On>\n\t</Alarm>\n\t<Alarm>\n\t\t<Time>2020-09-14T12:26:40.000+00:00</"
         "Time>\n"
         "\t\t<On>false</On>\n\t</Alarm>\n\t<Mode>On</Mode>\n\t<Gone xsi:nil=\"true\"/>\n"
         "\t<Ratio>2.50</Ratio>\n</Settings>\n"},
        {"group", group,
         "<Log>\n\t<Entry>\n\t\t<Time>1</Time>\n\t\t<Hr>80</Hr>\n\t</Entry>\n\t<Entry>\n"
         "\t\t<Time>2</Time>\n\t\t<Hr>81</Hr>\n\t</Entry>\n</Log>\n"},
        {"named array", namedLaps(),
         "<Laps>\n\t<Lap>\n\t\t<Time>5</Time>\n\t</Lap>\n\t<Lap>\n\t\t<Time>6</Time>\n\t</Lap>\n"
         "</Laps>\n"},
    };
    const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    for (auto& c : cases) {
        auto p = loaded(c.descriptors);
        ASSERT_NE(p->encode(decl + c.body, "", 0), 0u) << c.name;
        for (bool after : {false, true}) {
            Bytes message = withDescriptors(c.descriptors, p->data(), after);
            KflParser fresh;
            if (after) {
                // One pass reads descriptors only where they stand: load them first.
                fresh.decode(c.descriptors.bytes().data(), c.descriptors.bytes().size());
            }
            std::ostringstream out;
            fresh.decodeToKfl(message.data(), message.size(), out);
            EXPECT_EQ(out.str(), decl + c.body) << c.name << (after ? " (descriptors after)" : "");
        }
    }
}

namespace {

// A watch's descriptors: its logbook, then the table of its binary data areas, a named array
// held by the root element itself.
MessageBuilder watchDescriptors(bool withAreas) {
    MessageBuilder m("0113");
    m.descriptor(1, {"<PTH>kfl.DeviceLogBook", "<FRM>none"})
        .descriptor(2, {"<PTH>kfl.DeviceLogBook.Summary.Count", "<FRM>uint16"})
        .descriptor(3, {"<PTH>kfl.DeviceLogBook.Summary.UnsyncedRvkLogCount", "<FRM>uint16"})
        .descriptor(4, {"<PTH>kfl.DeviceLogBook.Summary.Entries[Entry"})
        .descriptor(5, {"<PTH>]"})
        .descriptor(6, {"<PTH>,"})
        .descriptor(7, {"<PTH>Entry.Time", "<FRM>utf8"})
        .descriptor(8, {"<PTH>Entry.IsRvkSynced", "<FRM>bool"})
        .descriptor(9, {"<PTH>Entry.MemArea.StartAddress1", "<FRM>int32"})
        .descriptor(10, {"<PTH>Entry.MemArea.EndAddress1", "<FRM>int32"})
        .descriptor(11, {"<PTH>Entry.MemArea.StartAddress2", "<FRM>int32"})
        .descriptor(12, {"<PTH>Entry.MemArea.EndAddress2", "<FRM>int32"});
    if (withAreas) {
        m.descriptor(13, {"<PTH>kfl[BinaryDataArea"})
            .descriptor(14, {"<PTH>]"})
            .descriptor(15, {"<PTH>,"})
            .descriptor(16, {"<PTH>BinaryDataArea.Name", "<FRM>utf8"})
            .descriptor(17, {"<PTH>BinaryDataArea.Address", "<FRM>uint32"})
            .descriptor(18, {"<PTH>BinaryDataArea.Size", "<FRM>uint32"})
            .descriptor(19, {"<PTH>BinaryDataArea.Checksum", "<FRM>utf8"})
            .descriptor(20, {"<PTH>BinaryDataArea.ChecksumDevice", "<FRM>utf8"});
    }
    return m;
}

Bytes text0(const std::string& s) {
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

}  // namespace

// An element at the path of a named array is that array only when it holds the array's items:
// the root element of a watch's documents holds the area table's items, or the logbook.
TEST(KflEncoderTest, ContainerAtTheArrayPathOfAnotherDocument) {
    const std::string time = "2026-12-15T10:00:00";
    pt::ptree syncState;
    syncState.put("kfl.DeviceLogBook.Summary.Entries.Entry.Time", time);
    syncState.put("kfl.DeviceLogBook.Summary.Entries.Entry.IsRvkSynced", "true");
    // The logbook's entries array has no format: it carries no count.
    const Chunks logbook{{4, {}}, {7, text0(time)}, {8, {1}}, {5, {}}};
    for (bool withAreas : {false, true}) {
        SCOPED_TRACE(withAreas ? "with the area table" : "logbook alone");
        const MessageBuilder descriptors = watchDescriptors(withAreas);
        auto p = loaded(descriptors);
        ASSERT_NE(p->encode(syncState, "", 0), 0u);
        EXPECT_EQ(chunksOf(p->data()), logbook);

        Bytes message = withDescriptors(descriptors, p->data(), false);
        KflParser fresh;
        const pt::ptree decoded = fresh.decode(message.data(), message.size());
        EXPECT_EQ(decoded.get("kfl.DeviceLogBook.Summary.Entries.Entry.Time", ""), time);
        EXPECT_EQ(decoded.get("kfl.DeviceLogBook.Summary.Entries.Entry.IsRvkSynced", ""), "true");
    }

    // The area table itself is still written as the array at the root (with the lowest-id
    // separator and closing, as every array).
    auto p = loaded(watchDescriptors(true));
    ASSERT_NE(p->encode(std::string("<kfl><BinaryDataArea><Name>A</Name><Size>7</Size>"
                                    "</BinaryDataArea><BinaryDataArea><Address>9</Address>"
                                    "</BinaryDataArea></kfl>"),
                        "", 0),
              0u);
    EXPECT_EQ(
        chunksOf(p->data()),
        (Chunks{
            {13, {}}, {16, text0("A")}, {18, {7, 0, 0, 0}}, {6, {}}, {17, {9, 0, 0, 0}}, {5, {}}}));
}

namespace {

// A registry of the given descriptors and `fillers` more of their own paths, registered
// straight, as a watch's descriptor chunks would be.
std::shared_ptr<KflDescriptor> registryOf(
    const std::vector<std::pair<uint16_t, std::string>>& lines, size_t fillers) {
    auto registry = std::make_shared<KflDescriptor>();
    auto add = [&](uint16_t id, const std::string& text) {
        Bytes payload{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
        payload.insert(payload.end(), text.begin(), text.end());
        registry->parseDescriptor(payload.data(), payload.size());
    };
    for (const auto& [id, text] : lines) add(id, text);
    for (size_t k = 0; k < fillers; ++k)
        add(static_cast<uint16_t>(1000 + k), "<PTH>F" + std::to_string(k) + "\n<FRM>uint8\n");
    return registry;
}

Bytes encodedTree(const std::shared_ptr<KflDescriptor>& registry, const pt::ptree& tree) {
    KflEncoder encoder(registry);
    encoder.encode(tree, "", 0);
    return encoder.getData();
}

// Children of Log named by turns after the names, each with the value 7.
pt::ptree logOf(const std::vector<std::string>& names, size_t n) {
    pt::ptree log;
    for (size_t k = 0; k < n; ++k) log.add_child(names[k % names.size()], pt::ptree("7"));
    pt::ptree tree;
    tree.add_child("Log", log);
    return tree;
}

Chunks repeated(const Chunks& unit, size_t times) {
    Chunks out;
    for (size_t k = 0; k < times; ++k) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

}  // namespace

// A long message over many descriptors costs one look-up per path, not the registry per value:
// values of two groups by turns (a change of group each), and values at a path that many
// descriptors share.
TEST(KflEncoderTest, LongMessagesOverManyDescriptors) {
    constexpr size_t kFillers = 10000, kValues = 20000;
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, std::string>> lines;
        std::vector<std::string> names;
        size_t fillers;
    } cases[] = {
        {"two groups by turns",
         {{1, "<PTH>Log.A\n<FRM>uint8\n"},
          {2, "<PTH>Log.B\n<FRM>uint8\n"},
          {3, "<GRP>1\n"},
          {4, "<GRP>2\n"}},
         {"A", "B"},
         kFillers},
        {"one path of many descriptors", {}, {"V"}, 0},
    };
    for (size_t k = 0; k < kFillers; ++k)
        cases[1].lines.emplace_back(static_cast<uint16_t>(1 + k), "<PTH>Log.V\n<FRM>uint8\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = registryOf(c.lines, c.fillers);
        const Chunks unit = chunksOf(encodedTree(registry, logOf(c.names, c.names.size())));
        ASSERT_FALSE(unit.empty());
        const Bytes whole = encodedTree(registry, logOf(c.names, kValues));
        EXPECT_EQ(chunksOf(whole), repeated(unit, kValues / c.names.size()));
    }
}

namespace {

// A chain of `depth` elements named a below the root, the last with a value.
pt::ptree chain(size_t depth) {
    pt::ptree root;
    pt::ptree* at = &root;
    for (size_t k = 0; k < depth; ++k) at = &at->push_back({"a", pt::ptree()})->second;
    at->put_value("7");
    return root;
}

// Takes a chain apart a level at a time: its destructor would recurse once per level.
void dismantle(pt::ptree& tree) {
    pt::ptree level;
    level.swap(tree);
    while (!level.empty()) {
        pt::ptree below;
        below.swap(level.front().second);
        level.clear();
        level.swap(below);
    }
}

}  // namespace

// A tree from a caller nests no deeper than the bound before the encoder's walks recurse
// through it; every tree the decoders make fits.
TEST(KflEncoderTest, TreesDeeperThanTheBoundAreRefused) {
    const size_t bound = KflEncoder::kMaxTreeDepth;
    // The deepest path a descriptor may have: 512 levels in its 1,024 bytes.
    const size_t levels = KflDescriptor::kMaxPathBytes / 2;
    std::string path = "a";
    for (size_t k = 1; k < levels; ++k) path += ".a";
    auto registry = registryOf({{1, "<PTH>" + path + "\n<FRM>uint8\n"}}, 0);
    auto parser = std::make_unique<KflParser>(registry);

    pt::ptree deepest = chain(levels);
    EXPECT_EQ(chunksOf(encodedTree(registry, deepest)), (Chunks{{1, {7}}}));
    dismantle(deepest);
    // A tree at the bound is walked: no value of it is known.
    pt::ptree atBound = chain(bound);
    EXPECT_EQ(chunksOf(encodedTree(registry, atBound)), Chunks{});
    dismantle(atBound);

    for (size_t depth : {bound + 1, size_t(100000)}) {
        SCOPED_TRACE(depth);
        pt::ptree deep = chain(depth);
        KflEncoder encoder(registry);
        EXPECT_THROW(encoder.encode(deep, "", 0), KbemException);
        EXPECT_EQ(parser->encode(deep, "", 0), 0u);
        EXPECT_TRUE(parser->data().empty());
        dismantle(deep);
    }
}
