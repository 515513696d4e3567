#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "legacy/wren/DrawnCuffStores.h"
#include "legacy/wren/SkyCuffModeValues.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace {

using boost::property_tree::ptree;
using drawncuff::Bytes;

// The store as the driver reads it: its bytes, the converter's tree and the view of its first
// mode.
struct Read {
    Bytes bytes;
    ptree modes;
    sjson::Object view;
    const ptree& first() const { return modes.get_child(SkyCuffModeValues::kFirstMode); }
};

// False when the store has no first mode.
bool readStore(NspEndDevice* cuff, const Bytes& store, Read& read) {
    read.bytes = store;
    read.bytes.resize(Parley::Wren::kCustomModeImageSize, 0);
    Parley::Wren::WrenCustomModeConverter converter(cuff, "");
    if (!converter.convertDeviceToTree(read.bytes.data(), read.modes) ||
        !read.modes.get_child_optional(SkyCuffModeValues::kFirstMode))
        return false;
    SkyCuffModeValues::show(read.first(), read.view);
    return true;
}

const std::pair<const char*, const char*> kRecords[] = {
    {"ActivityId", "ACTIVITYID"},    {"AutoLap", "AUTOLAP"},
    {"AutoStart", "AUTOSTART"},      {"AutoPause", "AUTOPAUSE"},
    {"GpsInterval", "GPSPOWERMODE"}, {"RecordingInterval", "RECORDINGINTERVAL"}};

// The drawn stores' test takes a block of seeds to a test (seeds 0 to 399, a hundred to a
// test). Its fixture bears the name of the values' namespace, so it lives in a namespace of
// its own.
namespace blocks {

constexpr unsigned kSeedsPerBlock = 100;
constexpr unsigned kBlocks = 4;

class SkyCuffModeValues : public ::testing::TestWithParam<unsigned> {
protected:
    unsigned firstSeed() const { return GetParam() * kSeedsPerBlock; }
    unsigned lastSeed() const { return firstSeed() + kSeedsPerBlock - 1; }
};

// Stores drawn whole (400 seeds, with rows of every setting record 0, every one at its top,
// and heart-rate limits 180 and 90 with a sensor word of 1 and an AUTOPAUSE of 261): one to
// three modes, the first one's settings in one of the layouts the reader knows, with stamps,
// displays, rules and sport modes behind. The view read and given back changes nothing; the
// view with one value changed (to a value drawn across what the view can show) rewrites that
// value's record alone, or, where the first mode has no record for it, is refused with the
// store as it was.
TEST_P(SkyCuffModeValues, EveryDrawnStoreTakesItsViewRecordByRecord) {
    const auto cuff = drawncuff::fakeCuff();
    for (unsigned seed = firstSeed(); seed <= lastSeed(); ++seed) {
        const drawncuff::DrawnCuffStore drawn = drawncuff::drawCuffStore(seed);
        SCOPED_TRACE(drawn.trace);
        Read read;
        ASSERT_TRUE(readStore(cuff.get(), drawn.store, read));
        const sjson::Object& view = read.view;
        EXPECT_TRUE(::SkyCuffModeValues::changes(read.first(), view).empty());

        std::mt19937 random(seed);
        for (const auto& [key, record] : kRecords) {
            SCOPED_TRACE(key);
            sjson::Object body = view;
            std::uint16_t value = 0;
            if (std::string(key) == "AutoStart") {
                value = view.at(key).getBool() ? 0 : 1;
                body[key] = sjson::Value(value == 1);
            } else {
                const unsigned top = std::string(key) == "AutoPause" ? 0xFF : 0xFFFF;
                do {
                    value = static_cast<std::uint16_t>(
                        std::uniform_int_distribution<unsigned>(0, top)(random));
                } while (value == view.at(key).getInt64());
                body[key] = sjson::Value(value);
            }
            const std::vector<::SkyCuffModeValues::Change> changes =
                ::SkyCuffModeValues::changes(read.first(), body);
            ASSERT_EQ(1u, changes.size());
            Bytes store = read.bytes;
            std::string refused;
            const auto place = drawn.records.find(record);
            if (place == drawn.records.end()) {
                EXPECT_FALSE(
                    ::SkyCuffModeValues::place(cuff.get(), read.modes, changes, store, refused));
                EXPECT_EQ(read.bytes, store);
                continue;
            }
            ASSERT_TRUE(::SkyCuffModeValues::place(cuff.get(), read.modes, changes, store, refused))
                << refused;
            Bytes expected = read.bytes;
            expected[place->second] = static_cast<std::uint8_t>(value);
            expected[place->second + 1] = static_cast<std::uint8_t>(value >> 8);
            EXPECT_EQ(expected, store);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Drawn, SkyCuffModeValues, ::testing::Range(0u, kBlocks),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             const unsigned first = info.param * kSeedsPerBlock;
                             return "seeds_" + std::to_string(first) + "_to_" +
                                    std::to_string(first + kSeedsPerBlock - 1);
                         });

}  // namespace blocks

// Values the records cannot take as given are refused with the store as it was: an AutoLap
// beyond the record's 16 bits, and records the reader takes from past the end of a settings
// element shorter than its layout (the accessory would read other bytes there). Records within
// that element are placed.
TEST(SkyCuffModeValues, ValuesTheRecordsCannotTakeAreRefused) {
    const auto cuff = drawncuff::fakeCuff();
    // One mode, its settings element 10 bytes short of the accessory's layout, nothing after.
    Bytes settings(16, 'a');
    for (std::uint8_t word = 1; word <= 8; ++word) settings.insert(settings.end(), {word, 0});
    const Bytes store = drawncuff::element(
        0x0003, drawncuff::element(0x0100, [&] {
            Bytes modes = drawncuff::element(0x010B, {0x02, 0x00});
            drawncuff::append(modes,
                              drawncuff::element(0x0101, drawncuff::element(0x0102, settings)));
            return modes;
        }()));
    Read read;
    ASSERT_TRUE(readStore(cuff.get(), store, read));

    struct Case {
        const char* key;
        sjson::Value value;
        std::string refused;  // empty: placed
    };
    const std::vector<Case> cases = {
        {"AutoLap", sjson::Value(70000), "AutoLap 70000: its record is too narrow for it"},
        {"AutoStart", sjson::Value(true),
         "AutoStart 1: its record lies outside the first custom mode's settings"},
        {"AutoPause", sjson::Value(3),
         "AutoPause 3: its record lies outside the first custom mode's settings"},
        {"AutoLap", sjson::Value(600), ""},
        {"ActivityId", sjson::Value(9), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        sjson::Object body = read.view;
        body[c.key] = c.value;
        Bytes patched = read.bytes;
        std::string refused;
        const bool placed = SkyCuffModeValues::place(cuff.get(), read.modes,
                                                     SkyCuffModeValues::changes(read.first(), body),
                                                     patched, refused);
        EXPECT_EQ(c.refused.empty(), placed);
        EXPECT_EQ(c.refused, refused);
        if (!placed) {
            EXPECT_EQ(read.bytes, patched);
            continue;
        }
        Read again;
        ASSERT_TRUE(readStore(cuff.get(), patched, again));
        EXPECT_EQ(body, again.view);
    }
}

}  // namespace
