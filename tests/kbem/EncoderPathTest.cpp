// Element paths in the encoders: a path longer than every known one finds nothing, so the
// encoders stop building it. The encoded messages stay what they were for any document.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kbem/JsonEncoder.h"
#include "kbem/KflDescriptor.h"
#include "kbem/KflEncoder.h"
#include "kbem/KflParser.h"

using namespace BKFL;

namespace {

std::shared_ptr<KflDescriptor> registryOf(uint32_t version, const std::vector<std::string>& texts) {
    auto r = std::make_shared<KflDescriptor>();
    r->setVersion(version);
    uint16_t id = 1;
    for (const auto& text : texts) {
        std::string payload{char(id & 0xFF), char(id >> 8)};
        payload += text;
        r->parseDescriptor(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        ++id;
    }
    return r;
}

// A generator of its own: the same cases on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : mState(seed) {}
    uint32_t next(uint32_t bound) {
        mState = mState * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(mState >> 33) % bound;
    }

private:
    uint64_t mState;
};

const char* const kNames[] = {"a", "b", "a", "b", "ab"};

std::string name(Random& random) {
    // Now and then a name long enough to pass the longest registered path at once.
    if (random.next(12) == 0) return std::string(5 + random.next(12), 'a');
    return kNames[random.next(5)];
}

std::string path(Random& random, unsigned parts) {
    std::string p = name(random);
    for (unsigned i = 1; i < parts; ++i) p += "." + name(random);
    return p;
}

std::vector<std::string> descriptors(Random& random, bool named) {
    std::vector<std::string> texts;
    const unsigned count = 3 + random.next(10);
    for (unsigned i = 0; i < count; ++i) {
        const std::string p = path(random, 1 + random.next(4));
        switch (random.next(8)) {
            case 0:
                texts.push_back("<PTH>" + p + "{" + name(random) + "\n");
                break;
            case 1:
                if (named)
                    texts.push_back("<PTH>" + p + "[" + path(random, 1 + random.next(2)) +
                                    "\n<FRM>uint8\n");
                else
                    texts.push_back("<PTH>" + p + "+" + name(random) + "\n<FRM>uint8\n");
                break;
            case 2:
                texts.push_back("<PTH>" + p + "\n<FRM>utf8\n");
                break;
            case 3:
                texts.push_back("<PTH>" + name(random) + "+" + p + "\n<FRM>uint8\n");
                break;
            default:
                texts.push_back("<PTH>" + p + "\n<FRM>uint8\n");
                break;
        }
    }
    texts.push_back("<PTH>}\n<FRM>uint8\n");
    texts.push_back(named ? "<PTH>]\n" : "<PTH>[\n<FRM>uint8\n");
    texts.push_back(named ? "<PTH>,\n" : "<PTH>]\n");
    if (!named) texts.push_back("<PTH>,\n");
    texts.push_back("<GRP>" + std::to_string(1 + random.next(count)) + "," +
                    std::to_string(1 + random.next(count)) + "\n");
    return texts;
}

std::string xmlElement(Random& random, unsigned depth) {
    const std::string n = name(random);
    if (depth == 0 || random.next(3) == 0)
        return "<" + n + ">" + std::to_string(random.next(9)) + "</" + n + ">";
    std::string text = "<" + n + ">";
    const unsigned children = 1 + random.next(3);
    for (unsigned i = 0; i < children; ++i) text += xmlElement(random, depth - 1);
    return text + "</" + n + ">";
}

std::string jsonValue(Random& random, unsigned depth, bool object = false) {
    const unsigned kind = object ? 4 : depth == 0 ? random.next(3) : random.next(5);
    switch (kind) {
        case 0:
            return std::to_string(random.next(9));
        case 1:
            return "\"x\"";
        case 2:
            return "null";
        case 3: {
            std::string text = "[";
            const unsigned n = random.next(3);
            for (unsigned i = 0; i < n; ++i) text += (i ? "," : "") + jsonValue(random, depth - 1);
            return text + "]";
        }
        default: {
            std::string text = "{";
            const unsigned n = 1 + random.next(3);
            std::vector<std::string> keys;
            for (unsigned i = 0; i < n; ++i) {
                std::string key = name(random);
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
                keys.push_back(key);
                text += std::string(keys.size() > 1 ? "," : "") + "\"" + key +
                        "\":" + jsonValue(random, depth - 1);
            }
            return text + "}";
        }
    }
}

void mix(uint64_t& hash, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    hash = (hash ^ 0xFF) * 1099511628211ull;
}

}  // namespace

// Random descriptors and documents whose paths reach up to the longest registered path and
// well past it. The digest of every message was taken from the encoders as they stood when
// they built every path in full.
TEST(EncoderPathTest, MessagesStayTheSameForPathsNearAndPastTheLongest) {
    Random random(142);
    uint64_t xmlDigest = 14695981039346656037ull;
    uint64_t jsonDigest = 14695981039346656037ull;
    size_t nonEmpty = 0;
    for (int i = 0; i < 800; ++i) {
        const bool named = random.next(2) == 0;
        auto registry =
            registryOf(named ? kKbemVersion0113 : kKbemVersion0112, descriptors(random, named));
        KflParser parser(registry);
        const unsigned long chunk = random.next(2) ? 0 : 16 + random.next(32);
        const std::string root = name(random);
        parser.encode(
            "<" + root + ">" + xmlElement(random, 5) + xmlElement(random, 5) + "</" + root + ">",
            "", chunk);
        mix(xmlDigest, parser.data());
        if (parser.data().size() > 8) ++nonEmpty;
        parser.encodeJson(jsonValue(random, 6, true), chunk);
        mix(jsonDigest, parser.data());
        if (parser.data().size() > 8) ++nonEmpty;
    }
    EXPECT_GT(nonEmpty, 500u);
    EXPECT_EQ(14271754477703240202u, xmlDigest);
    EXPECT_EQ(2810684356856792986u, jsonDigest);
}

// One element with a name of 1 MiB holding 20,000 children: each child's path once took a
// copy of the name, 40 GB in all for the two walks of the KFL encoder; the JSON encoder also
// kept each such path.
TEST(EncoderPathTest, LongNamesHoldingManyChildrenBuildShortPaths) {
    const std::string longName(1u << 20, 'n');
    const size_t children = 20000;
    auto registry =
        registryOf(kKbemVersion0113, {"<PTH>kfl.v\n<FRM>uint8\n", "<PTH>w\n<FRM>uint8\n"});

    std::string xml = "<kfl><" + longName + ">";
    for (size_t i = 0; i < children; ++i) xml += "<a>1</a>";
    xml += "</" + longName + "><v>7</v></kfl>";
    KflEncoder encoder(registry);
    ASSERT_GT(encoder.encode(xml, 0), 0u);
    KflEncoder plain(registry);
    plain.encode("<kfl><v>7</v></kfl>", 0);
    EXPECT_EQ(plain.getData(), encoder.getData());
    // The paths built are those of the root and its value, none of the children's.
    EXPECT_LE(encoder.pathBytes(), 16u);

    std::string json = "{\"" + longName + "\":{";
    for (size_t i = 0; i < children; ++i) json += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    json += "},\"w\":7}";
    JsonEncoder jsonEncoder(registry);
    ASSERT_GT(jsonEncoder.encode(json, 0), 0u);
    JsonEncoder jsonPlain(registry);
    jsonPlain.encode("{\"w\":7}", 0);
    EXPECT_EQ(jsonPlain.getData(), jsonEncoder.getData());
    EXPECT_LE(jsonEncoder.pathBytes(), 16u);
}
