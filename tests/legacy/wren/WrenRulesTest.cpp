/*
 * Tests the conversion of a rule tree into the byte image a watch stores, and the saving of that
 * image to a simulated watch. The image is a 16-bit count with a check byte, a table of 32-bit
 * offsets with one entry more than there are rules, then the rules with a check byte behind each.
 * image() runs the converter with writing off, so the layout and size tests need no watch. The
 * save tests go through saveRules, where the write (11/22) must succeed before the finalize
 * (11/24) is sent.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "legacy/wren/WrenRig.h"
#include "legacy/wren/WrenRulesConverter.h"
#include "sim/legacy/SimBytes.h"
#include "support/LogCapture.h"

using namespace wrentest;
using Parley::Wren::WrenRulesConverter;
using testsupport::LogCapture;

namespace {

// Must not be 0, because storeOptions leaves out an option whose value is 0.
constexpr std::uint32_t kLocation = 600000;

// Children with empty keys are how Boost's property tree represents an array.
ptree rule(const std::vector<int>& bytes) {
    ptree data;
    for (const int byte : bytes) {
        ptree child;
        child.put_value(byte);
        data.push_back({"", child});
    }
    ptree out;
    out.add_child("binarydata", data);
    return out;
}

ptree rules(const std::vector<std::vector<int>>& list) {
    ptree out;
    for (const auto& bytes : list) out.push_back({"rule", rule(bytes)});
    return out;
}

ptree storeOptions(std::uint32_t size, std::uint32_t location = kLocation) {
    ptree out;
    if (size) out.put("custommodeconfig.rulestoresize", size);
    if (location) out.put("custommodeconfig.rulestorelocation", location);
    return out;
}

// The image with writing off on a driver without a watch; empty when the build fails.
Bytes image(const ptree& list, std::uint32_t size = 200000, std::uint32_t location = kLocation) {
    WrenDevice device;
    device.setOptions(storeOptions(size, location));
    WrenRulesConverter converter(&device);
    boost::scoped_array<unsigned char> buffer(new unsigned char[size ? size : 1]);
    std::uint32_t length = 0;
    // A successful build has at least 7 bytes (count, check byte and one table entry), so an empty
    // result can only mean failure.
    if (!converter.saveRuleTreeToDevice(list, buffer, length, false)) return {};
    EXPECT_LE(length, size);
    for (std::uint32_t i = length; i < size; ++i)
        if (buffer[i] != 0xFF) {
            ADD_FAILURE() << "byte " << i << " after the image is not erased";
            break;
        }
    return Bytes(buffer.get(), buffer.get() + length);
}

// The two rules 01 02 and 05.
const Bytes kTwoRules = {0x02, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00,
                         0x00, 0x14, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x05, 0x04};

}  // namespace

// For kTwoRules the count 2 gives the check byte 2 ^ 2 ^ 0 = 0. Three table entries end at 3 + 4 *
// 3 = 15, so the first rule starts at 0x0F. Its two bytes and check byte 2 ^ 1 ^ 2 = 1 put the
// second at 0x12, and the last entry 0x14 is the total length of 20.
TEST(WrenRules, ImageLayout) {
    EXPECT_EQ((Bytes{0x00, 0x00, 0x02, 0x07, 0x00, 0x00, 0x00}), image(ptree()));
    EXPECT_EQ(kTwoRules, image(rules({{1, 2}, {5}})));
    // Only the low 8 bits of each value.
    const Bytes wide = image(rules({{256, 511}}));
    ASSERT_EQ(14u, wide.size());
    EXPECT_EQ((Bytes{0x00, 0xFF, 0x02 ^ 0x00 ^ 0xFF}), Bytes(wide.begin() + 11, wide.end()));
    // An empty rule is its check byte 0 alone.
    EXPECT_EQ((Bytes{0x01, 0x00, 0x03, 0x0B, 0, 0, 0, 0x0C, 0, 0, 0, 0x00}), image(rules({{}})));
}

// 300 is 0x012C, so the count needs both bytes, low one first, and its check byte is 2 ^ 0x2C ^
// 0x01 = 0x2F.
TEST(WrenRules, CountCheckByteOfManyRules) {
    const Bytes out = image(rules(std::vector<std::vector<int>>(300, std::vector<int>{7})));
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(0x2C, out[0]);
    EXPECT_EQ(0x01, out[1]);
    EXPECT_EQ(0x2F, out[2]);
    EXPECT_EQ(4u * 300 + 7 + 300 * 2, out.size());
    EXPECT_EQ(out.size(), legacysim::get32(out, 3 + 4 * 300));
}

// The check byte starts from the length and XORs in the bytes, so no bytes give 0.
TEST(WrenRules, CheckByte) {
    const unsigned char bytes[] = {1, 2, 5};
    EXPECT_EQ(0, WrenRulesConverter::lrcChkSize32Sum(bytes, 0));
    EXPECT_EQ(2 ^ 1 ^ 2, WrenRulesConverter::lrcChkSize32Sum(bytes, 2));
    EXPECT_EQ(3 ^ 1 ^ 2 ^ 5, WrenRulesConverter::lrcChkSize32Sum(bytes, 3));
}

// Nothing goes beyond the store: rule bytes keep one byte for their check byte, and the count,
// the table and the check bytes of empty rules are checked too.
TEST(WrenRules, StoreSizeLimits) {
    // The first list makes 20 bytes and still needs a store of 21. Empty rules may fill the store
    // to its last byte: one needs 3 + 8 + 1 = 12, three need 3 + 16 + 3 = 22. The table of 60000
    // rules alone would take 3 + 4 * 60001 = 240007 bytes.
    const struct {
        std::vector<std::vector<int>> list;
        std::uint32_t size;
        bool fits;
    } cases[] = {
        {{{1, 2}, {5}}, 21, true},
        {{{1, 2}, {5}}, 20, false},  // the second rule's byte moves p to 19, not below 19
        {{}, 7, true},
        {{}, 6, false},     // the count and the table alone
        {{{}}, 11, false},  // table of one rule, no room for its check byte
        {{{}}, 12, true},
        {{{}, {}, {}}, 21, false},  // 19 bytes of table, three check bytes
        {{{}, {}, {}}, 22, true},
        {std::vector<std::vector<int>>(60000), 200000, false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const bool built = !image(rules(c.list), c.size).empty();
        EXPECT_EQ(c.fits, built) << c.list.size() << " rules in " << c.size;
        EXPECT_EQ(!c.fits, LogCapture::has(LOG_LEVEL_ERROR, "saveRules: Out of rule FLASH area"));
    }
}

TEST(WrenRules, StoreMustBeKnown) {
    LogCapture log;
    EXPECT_TRUE(image(ptree(), 200000, 0).empty());
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "saveRuleTreeToDevice: rule store location unknown"));
    EXPECT_TRUE(image(ptree(), 0, kLocation).empty());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "saveRuleTreeToDevice: rule store size unknown"));

    WrenDevice device;
    device.setOptions(storeOptions(0, 0));
    EXPECT_EQ(0u, WrenRulesConverter(&device).getRuleStoreSize());
    device.setOptions(storeOptions(200000));
    EXPECT_EQ(200000u, WrenRulesConverter(&device).getRuleStoreSize());
}

// A missing binarydata and a byte that is no number leave the converter as exceptions, not as a
// false result.
TEST(WrenRules, RuleWithoutBytesThrows) {
    ptree list;
    list.put("rule.name", "x");
    EXPECT_THROW(image(list), boost::property_tree::ptree_error);
    ptree text = rules({{1}});
    text.front().second.get_child("binarydata").front().second.put_value("x");
    EXPECT_THROW(image(text), boost::property_tree::ptree_error);
}

// On the watch: the used bytes at the store location, then the finalize of that address.
TEST(WrenRules, SaveWritesTheImageAndFinalizes) {
    ptree rowOptions = options();
    for (const auto& option : storeOptions(200000))
        rowOptions.add_child(option.first, option.second);
    FoundWren w(rowOptions);
    ASSERT_TRUE(w.device);
    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device->saveRules(rules({{1, 2}, {5}})));
    const Bytes memory = w.watch().memory(11);
    // The memory ends right behind the image, so just the used 20 bytes are sent and not the
    // 200000-byte buffer.
    ASSERT_EQ(kLocation + kTwoRules.size(), memory.size());
    EXPECT_EQ(kTwoRules, Bytes(memory.begin() + kLocation, memory.end()));
    EXPECT_EQ(1u, w.watch().count(11, 24));
    const auto requests = w.watch().requests();
    EXPECT_EQ(24, requests.back().subId);
    EXPECT_EQ(kLocation, legacysim::get32(requests.back().data, 0));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                "WrenDevice::saveRules: Validation ok, saving rule list done."));

    // No rules: exactly the 7 bytes of count and table, then the finalize.
    ASSERT_EQ(DEVICE_RESULT_OK, w.device->saveRules(ptree()));
    const Bytes after = w.watch().memory(11);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x02, 0x07, 0x00, 0x00, 0x00}),
              Bytes(after.begin() + kLocation, after.begin() + kLocation + 7));
    // The shorter image covers 7 bytes and the rest of the previous one stays behind it.
    EXPECT_EQ(Bytes(kTwoRules.begin() + 7, kTwoRules.end()),
              Bytes(after.begin() + kLocation + 7, after.end()));
    EXPECT_EQ(2u, w.watch().count(11, 24));

    // A list that does not fit sends nothing.
    ptree big = rules({std::vector<int>(200000, 1)});
    // The build fails before any request, so the write count stays at the 2 of the saves before.
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, w.device->saveRules(big));
    EXPECT_EQ(2u, w.watch().count(11, 22));

    // A refused write ends the save before its finalize, so that count stays at 2.
    w.watch().setErrorFlags(11, 22, 0x01);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, w.device->saveRules(ptree()));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "saveRules: Error in write: "));
    EXPECT_EQ(2u, w.watch().count(11, 24));
}

// The write goes through here, but a refused finalize still fails the whole save.
TEST(WrenRules, FailedFinalizeFails) {
    ptree rowOptions = options();
    for (const auto& option : storeOptions(200000))
        rowOptions.add_child(option.first, option.second);
    FoundWren w(rowOptions);
    ASSERT_TRUE(w.device);
    LogCapture log;
    w.watch().setErrorFlags(11, 24, 0x01);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, w.device->saveRules(ptree()));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "saveRules:Error: "));
}
