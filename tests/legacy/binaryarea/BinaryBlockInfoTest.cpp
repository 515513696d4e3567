/*
 * Checks that BinaryBlockInfo sorts by its offset as an unsigned number, and that the area's key
 * constants hold the exact strings expected. The sorting tests pass a block list to sortedPairs,
 * which orders it with std::sort and returns plain pairs that gtest can compare and print. The key
 * tests need no setup: they compare constants with literals.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/BinaryBlockInfo.h"

namespace {

using Vellum::BinaryBlockInfo;

// Takes the list by value, so the sort rearranges a copy. std::sort does not keep equal elements
// in their given order, so a list with repeated offsets would have no fixed result to compare.
std::vector<std::pair<uint32_t, uint64_t>> sortedPairs(std::vector<BinaryBlockInfo> blocks) {
    std::sort(blocks.begin(), blocks.end());
    std::vector<std::pair<uint32_t, uint64_t>> pairs;
    for (const auto& block : blocks) pairs.emplace_back(block.offset, block.size);
    return pairs;
}

TEST(BinaryBlockInfoTest, SortsByOffsetAlone) {
    EXPECT_EQ(sortedPairs({{2632, 120}, {0, 32}, {32, 104}}),
              (std::vector<std::pair<uint32_t, uint64_t>>{{0, 32}, {32, 104}, {2632, 120}}));
    // The size plays no part: a long block at a lower offset still comes first.
    EXPECT_EQ(sortedPairs({{10, 1}, {5, 1000}}),
              (std::vector<std::pair<uint32_t, uint64_t>>{{5, 1000}, {10, 1}}));
}

// Read as a signed 32-bit number, 0x80000000 would be -2147483648 and would sort before 1; the
// expected order puts 1 first.
TEST(BinaryBlockInfoTest, ComparesOffsetsUnsigned) {
    EXPECT_EQ(sortedPairs({{0x80000000u, 4}, {1, 4}}),
              (std::vector<std::pair<uint32_t, uint64_t>>{{1, 4}, {0x80000000u, 4}}));
}

TEST(BinaryAreaKeysTest, ComposedKeys) {
    EXPECT_EQ(Vellum::kSettingsTimestampKey, "SettingsTimestamp");
    EXPECT_EQ(Vellum::kDisplaysTimestampKey, "DisplaysTimestamp");
    EXPECT_EQ(Vellum::kGroupIDKey, "ID");
    EXPECT_EQ(Vellum::kGroupIDKey, Vellum::kIDKey);
}

TEST(BinaryAreaKeysTest, Values) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {Vellum::kFieldIDTop, "Top"},
        {Vellum::kFieldIDCenter, "Center"},
        {Vellum::kFieldIDBottom, "Bottom"},
        {Vellum::kCustomModeIDsKey, "CustomModeIDs"},
        {Vellum::kCustomModeGroupsKey, "CustomModeGroups"},
        {Vellum::kCustomModesKey, "CustomModes"},
        {Vellum::kSettingsKey, "Settings"},
        {Vellum::kDisplaysKey, "Displays"},
        {Vellum::kTimestampKey, "Timestamp"},
        {Vellum::kModeIDKey, "CustomModeID"},
        {Vellum::kFieldsKey, "Fields"},
        {Vellum::kActivityIDKey, "ActivityID"},
        {Vellum::kNameKey, "Name"},
        {Vellum::kKelvorAppKey, "KelvorApp"},
        {Vellum::kBinaryKey, "Binary"},
        {Vellum::kIndexKey, "Index"},
    };
    for (const auto& key : keys) EXPECT_EQ(key.first, key.second);
}

}  // namespace
