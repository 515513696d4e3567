/*
 * Feeds hand-built messages to the parser and compares the result, either as XML text from
 * decodeToKfl or as a property tree from decode. The messages carry their descriptors ahead of the
 * data chunks, which refer to them by id. One test instead drives a decoder through the stream
 * parser, to read its values by index. The two parser calls report failure differently: decode
 * throws, while decodeToKfl leaves the output empty.
 */
#include "kbem/KflDecoder.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "kbem/KflStreamParser.h"

using namespace BKFL;
namespace pt = boost::property_tree;

namespace {

// A new parser for each call keeps the descriptors of one case from reaching the next.
std::string toXml(const std::vector<uint8_t>& message) {
    KflParser parser;
    std::ostringstream out;
    parser.decodeToKfl(message.data(), message.size(), out);
    return out.str();
}

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

}  // namespace

// In the repeated case, each chunk 1 opens a new Entry because the plus stands before that
// element, and each chunk 2 joins the open one, so four chunks give two entries. In the array
// case, chunk 2 carries the count 2 as a uint16, chunk 3 parts the items and chunk 4 ends the
// array.
TEST(KflDecoderTest, MessagesDecodeToKflXml) {
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        std::string xml;
    } cases[] = {
        {"plain path", MessageBuilder("0102")
                           .descriptor(1, {"<PTH>Log.Time", "<FRM>uint8"})
                           .chunk(1, {5})
                           .bytes(),
         kDecl + "<Log>\n\t<Time>5</Time>\n</Log>\n"},
        {"repeated element starts at the plus",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>Log+Entry.Time", "<FRM>uint8"})
             .descriptor(2, {"<PTH>Log.Entry.Hr", "<FRM>uint8"})
             .chunk(1, {1})
             .chunk(2, {80})
             .chunk(1, {2})
             .chunk(2, {80})
             .bytes(),
         kDecl + "<Log>\n\t<Entry>\n\t\t<Time>1</Time>\n\t\t<Hr>80</Hr>\n\t</Entry>\n\t<Entry>\n"
                 "\t\t<Time>2</Time>\n\t\t<Hr>80</Hr>\n\t</Entry>\n</Log>\n"},
        {"plain path keeps the last value",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>Log.Time", "<FRM>uint8"})
             .chunk(1, {1})
             .chunk(1, {2})
             .bytes(),
         kDecl + "<Log>\n\t<Time>2</Time>\n</Log>\n"},
        {"nil value is an attribute; none is an empty element",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>A.N", "<FRM>uint16,nill=65535"})
             .descriptor(2, {"<PTH>A.E", "<FRM>none"})
             .chunk(1, {0xFF, 0xFF})
             .chunk(2, {})
             .bytes(),
         kDecl + "<A>\n\t<N xsi:nil=\"true\"/>\n\t<E/>\n</A>\n"},
        {"explicit tag text stands before the child",
         MessageBuilder("0102")
             .descriptor(1, {"<PTH>a.", "<FRM>utf8"})
             .descriptor(2, {"<PTH>a.b", "<FRM>uint8"})
             .chunk(1, {'x', 0})
             .chunk(2, {1})
             .bytes(),
         kDecl + "<a>\n\tx\n\t<b>1</b>\n</a>\n"},
        {"named array with separator",
         MessageBuilder("0113")
             .descriptor(1, {"<PTH>Lap.Time", "<FRM>uint8"})
             .descriptor(2, {"<PTH>Laps[Lap", "<FRM>uint16"})
             .descriptor(3, {"<PTH>,"})
             .descriptor(4, {"<PTH>]"})
             .chunk(2, le(2, 2))
             .chunk(1, {5})
             .chunk(3, {})
             .chunk(1, {6})
             .chunk(4, {})
             .bytes(),
         kDecl + "<Laps>\n\t<Lap>\n\t\t<Time>5</Time>\n\t</Lap>\n\t<Lap>\n\t\t<Time>6</Time>\n"
                 "\t</Lap>\n</Laps>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(toXml(c.message), c.xml) << c.name;
}

// The bits 0x4004000000000000 are the double 2.5, which prec=2 pads to 2.50. The float32 bits are
// the float nearest to 0.1, printed with the digits it has once widened to a double. 0xFB is 251,
// or 251 - 256 = -5 as a signed byte.
TEST(KflDecoderTest, ValueTexts) {
    struct Case {
        const char* format;
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {"float64,prec=2", le(0x4004000000000000ull, 8), "2.50"},
        {"float64", le(0x4004000000000000ull, 8), "2.5"},
        {"float32", le(0x3DCCCCCD, 4), "0.10000000149011612"},
        {"uint64", le(~0ull, 8), "18446744073709551615"},
        {"int8", {0xFB}, "-5"},
        {"bool", {1}, "true"},
        {"enum:0=Off,1=On", {1}, "On"},
    };
    for (const auto& c : cases) {
        // The chain returns a reference to a temporary builder, so auto must copy it; a reference
        // would dangle after this statement.
        auto m = MessageBuilder("0102").descriptor(1, {"<PTH>V", (std::string("<FRM>") + c.format).c_str()});
        m.chunk(1, c.bytes);
        KflParser parser;
        pt::ptree tree = parser.decode(m.bytes().data(), m.bytes().size());
        EXPECT_EQ(tree.get<std::string>("V"), c.text) << c.format;
    }
}

// Sample stands for Log while the alias is open, so Sample.Time lands in Log as Time. Once chunk 3
// closes the alias, Log.Id can't join that element and starts a second Log.
TEST(KflDecoderTest, AliasesResolveAndCloseInTheTree) {
    auto m = MessageBuilder("0102")
                 .descriptor(1, {"<PTH>Log{Sample"})
                 .descriptor(2, {"<PTH>Sample.Time", "<FRM>uint8"})
                 .descriptor(3, {"<PTH>}", "<FRM>uint8"})
                 .descriptor(4, {"<PTH>Log.Id", "<FRM>uint8"})
                 .chunk(1, {})
                 .chunk(2, {5})
                 .chunk(3, {1})
                 .chunk(4, {7});
    KflParser parser;
    pt::ptree tree = parser.decode(m.bytes().data(), m.bytes().size());
    // This must stop the test on failure, because the iterator below is dereferenced twice.
    ASSERT_EQ(tree.count("Log"), 2u);
    auto it = tree.begin();
    EXPECT_EQ(it->second.get<std::string>("Time"), "5");
    ++it;
    EXPECT_EQ(it->second.get<std::string>("Id"), "7");
}

TEST(KflDecoderTest, GetChunkDataPastTheEndThrows) {
    auto m = MessageBuilder("0102").descriptor(1, {"<PTH>V", "<FRM>uint8"}).chunk(1, {1});
    auto registry = std::make_shared<KflDescriptor>();
    KflDecoder decoder(registry);
    // The buffer only points at the bytes of m, so m has to outlive the parse. Position 0 makes
    // the parser read the header too.
    DataBuffer buffer{m.bytes().data(), m.bytes().size(), 0};
    KflStreamParser(false).parse(decoder, buffer, true);
    // The message holds one data chunk, so index 0 is the last valid one.
    EXPECT_EQ(decoder.getChunkData(0).text, "1");
    EXPECT_THROW(decoder.getChunkData(1), std::out_of_range);
}

// The closer has format none and an empty payload, so it gives no number to close by. decodeToKfl
// then writes nothing at all, not even the XML declaration.
TEST(KflDecoderTest, AliasCloserWithoutNumberFailsDecodeButNotGet) {
    auto m = MessageBuilder("0102")
                 .descriptor(1, {"<PTH>Log{S"})
                 .descriptor(2, {"<PTH>}", "<FRM>none"})
                 .chunk(1, {})
                 .chunk(2, {});
    KflParser parser;
    EXPECT_THROW(parser.decode(m.bytes().data(), m.bytes().size()), KbemException);
    std::ostringstream out;
    parser.decodeToKfl(m.bytes().data(), m.bytes().size(), out);
    EXPECT_EQ(out.str(), "");
}

// A bare header is a complete message: it gives an empty tree, or the declaration alone as text.
// Seven bytes are one short of the header and are refused.
TEST(KflDecoderTest, HeaderOnlyAndShortMessages) {
    KflParser parser;
    const std::vector<uint8_t> header = MessageBuilder("0113").bytes();
    EXPECT_TRUE(parser.decode(header.data(), header.size()).empty());
    std::ostringstream out;
    parser.decodeToKfl(header.data(), header.size(), out);
    EXPECT_EQ(out.str(), kDecl);
    EXPECT_THROW(parser.decode(header.data(), 7), KbemException);
}
