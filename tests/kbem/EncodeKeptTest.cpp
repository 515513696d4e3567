/*
 * Loads descriptors by decoding a message, encodes JSON or KFL text against that registry, and
 * compares the kept bytes the encoder reports with the size of the message it wrote and with a
 * budget worked out from the input's length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KbemTestUtil.h"
#include "kbem/JsonEncoder.h"
#include "kbem/KflEncoder.h"
#include "kbem/KflParser.h"

using namespace BKFL;

namespace {

// The descriptors reach the parser's registry as a side effect of decoding; the returned tree is
// dropped.
std::unique_ptr<KflParser> loaded(const MessageBuilder& m) {
    auto p = std::make_unique<KflParser>();
    p->decode(m.bytes().data(), m.bytes().size());
    return p;
}

// The separator goes before each copy but the first, so three copies of "ab" with "," give
// "ab,ab,ab", and n of 0 gives an empty string.
std::string repeated(const std::string& one, int n, const char* separator) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? separator : "") + one;
    return out;
}

}  // namespace

// The bytes an encode's builders write (the message, and a group's records and chunks on
// their way to it) are noted to its meter: at least the message, at most a few times it, and
// inside the budget the client's input pays for.
TEST(EncodeKeptTest, WrittenBytesAreKeptWithinTheInputsBudget) {
    MessageBuilder plain("0102");
    plain.descriptor(1, {"<PTH>S.a", "<FRM>utf8"}).descriptor(2, {"<PTH>S.b", "<FRM>float64"});
    MessageBuilder group("0102");
    group.descriptor(1, {"<PTH>S.a", "<FRM>utf8"})
        .descriptor(2, {"<PTH>S.b", "<FRM>float64"})
        .descriptor(3, {"<PTH>S", "<GRP>1,2"});
    // Long text makes the values outweigh the markup: a JSON record is 1,014 bytes, 1,000 of them
    // text, and the whole input is 101,507 bytes.
    const std::string text(1000, 'x');
    const std::string jsonRecords =
        "{\"S\":[" + repeated("{\"a\":\"" + text + "\",\"b\":1}", 100, ",") + "]}";
    const std::string xmlRecords = repeated("<S><a>" + text + "</a><b>1</b></S>", 100, "");
    struct Case {
        const char* name;
        const MessageBuilder& descriptors;
        bool json;
        std::string input;
    } cases[] = {
        {"values", plain, true, "{\"S\":{\"a\":\"" + text + "\",\"b\":1}}"},
        {"group records", group, true, jsonRecords},
        {"group records as KFL", group, false, xmlRecords},
    };
    for (const auto& c : cases) {
        // A new parser for each case keeps one case's descriptors out of the next.
        auto p = loaded(c.descriptors);
        uint64_t kept = 0;
        size_t size = 0;
        uint64_t budget = 0;
        if (c.json) {
            JsonEncoder encoder(p->descriptor());
            size = encoder.encode(c.input, 0);
            kept = encoder.keptBytes();
            // The budget grows with the input, not the message, and the floor is added whatever
            // the input's length.
            budget = c.input.size() * JsonEncoder::kEncodeKeptPerByte + JsonEncoder::kEncodeKeptFloor;
        } else {
            KflEncoder encoder(p->descriptor());
            size = encoder.encode(c.input, 0);
            kept = encoder.keptBytes();
            budget = c.input.size() * KflEncoder::kEncodeKeptPerByte + KflEncoder::kEncodeKeptFloor;
        }
        // Without this check an encode that wrote nothing would pass, since 0 kept bytes satisfy
        // each bound below.
        ASSERT_GT(size, c.input.size() / 2) << c.name;
        EXPECT_GE(kept, size) << c.name;
        EXPECT_LE(kept, 4 * size) << c.name;
        EXPECT_LE(kept, budget) << c.name;
    }
}
