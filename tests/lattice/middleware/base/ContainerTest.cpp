/*
 * Exercises the low-level containers and bit helpers with values worked out by hand. List tests
 * link stack nodes through an offset and compare the resulting key order; string tests look at
 * where comparison and conversion stop. The bit tests fix the numbering used by the searches, and
 * the packed array tests write entries of many widths, then read them back to show that neither
 * the value nor its neighbours were damaged, above all where an entry crosses a word boundary.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lattice/middleware/base/Ascii7String.h"
#include "lattice/middleware/base/BitArray.h"
#include "lattice/middleware/base/LinkedList.h"
#include "lattice/middleware/base/PackedIntegerArray.h"

namespace lattice {
namespace {

struct Node {
    int key;
    Node* next = nullptr;
};

// Tells the untyped list code where the link sits inside an element; a wrong offset would make it
// overwrite other memory.
constexpr std::size_t kNext = offsetof(Node, next);

std::vector<int> keys(const Node* head) {
    std::vector<int> out;
    for (; head != nullptr; head = head->next) {
        out.push_back(head->key);
    }
    return out;
}

// Must stay a strict comparison: with "less or equal" two nodes of key 3 would each claim to come
// before the other.
bool lessKey(const void* a, const void* b) {
    return static_cast<const Node*>(a)->key < static_cast<const Node*>(b)->key;
}

// Finds the key given as context in a list sorted ascending; gives up once past it.
int findSorted(const void* element, void* context) {
    const int key = static_cast<const Node*>(element)->key;
    const int wanted = *static_cast<int*>(context);
    // For a wanted 2 in the list 1, 3 the results are -1 and then 1, which ends the search at 3.
    return key < wanted ? -1 : (key == wanted ? 0 : 1);
}

TEST(LinkedListTest, AddsFirstLastAndSorted) {
    Node a{1}, b{2}, c{3}, d{4}, e{5};
    Node* head = nullptr;
    LinkedList::addLast(head, &c, kNext);
    LinkedList::addFirst(head, &a, kNext);
    LinkedList::addLast(head, &e, kNext);
    EXPECT_EQ(keys(head), (std::vector<int>{1, 3, 5}));

    LinkedList::addSorted(head, &d, lessKey, kNext);
    LinkedList::addSorted(head, &b, lessKey, kNext);
    EXPECT_EQ(keys(head), (std::vector<int>{1, 2, 3, 4, 5}));

    Node zero{0}, six{6}, equal{3};
    LinkedList::addSorted(head, &zero, lessKey, kNext);
    LinkedList::addSorted(head, &six, lessKey, kNext);
    LinkedList::addSorted(head, &equal, lessKey, kNext);  // after the existing 3
    EXPECT_EQ(keys(head), (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 6}));
    EXPECT_EQ(c.next, &equal);
}

TEST(LinkedListTest, RemovesAndFinds) {
    Node a{1}, b{2}, c{3}, stranger{9};
    Node* head = nullptr;
    // Adding c, b, a at the front gives the order 1, 2, 3.
    for (Node* n : {&c, &b, &a}) {
        LinkedList::addFirst(head, n, kNext);
    }
    EXPECT_FALSE(LinkedList::remove(head, &stranger, kNext));
    EXPECT_TRUE(LinkedList::remove(head, &b, kNext));
    // The removed node is detached completely, so following it cannot lead back into the list.
    EXPECT_EQ(b.next, nullptr);
    EXPECT_EQ(keys(head), (std::vector<int>{1, 3}));
    EXPECT_TRUE(LinkedList::remove(head, &a, kNext));
    EXPECT_EQ(keys(head), (std::vector<int>{3}));

    LinkedList::addFirst(head, &a, kNext);
    int wanted = 3;
    EXPECT_EQ(LinkedList::find(head, findSorted, &wanted, kNext), &c);
    wanted = 2;  // stops at 3 without reaching the end
    EXPECT_EQ(LinkedList::find(head, findSorted, &wanted, kNext), nullptr);

    LinkedList::removeAll(head, kNext);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(a.next, nullptr);
    EXPECT_EQ(c.next, nullptr);
}

TEST(Ascii7StringTest, ComparesIgnoringCaseUpToLengthOrZero) {
    struct Case {
        const char* left;
        const char* right;
        std::size_t length;
        int expected;
    } cases[] = {
        {"ABC", "abd", 3, -1},  {"ABC", "abd", 2, 0}, {"Net", "NET", 10, 0},
        {"ab", "abc", 5, -'c'}, {"", "", 4, 0},       {"[", "{", 1, '[' - '{'},
        {"x", "y", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left) + "/" + c.right);
        // The difference of the first unequal folded characters is returned, so "ABC" and "abd"
        // give 'c' - 'd' = -1, while a length of 2 never reaches them.
        EXPECT_EQ(Ascii7String::noCaseCmp(c.left, c.right, c.length), c.expected);
    }
}

TEST(Ascii7StringTest, ConvertsCaseInPlace) {
    char lower[] = "AbC\0DE";
    // sizeof includes the final zero, so the length alone would reach "DE"; the embedded zero is
    // what ends the conversion.
    Ascii7String::caseLowConvert(lower, sizeof lower);
    EXPECT_EQ(std::string(lower, sizeof lower), std::string("abc\0DE", sizeof lower));

    char upper[] = "ab\0cd[";
    // Here only the length counts: the conversion runs through the zero and ends before '['.
    Ascii7String::caseUpConvert(upper, 5);
    EXPECT_EQ(std::string(upper, sizeof upper), std::string("AB\0CD[", sizeof upper));
}

// msb32 numbers bits from 0 at the low end and answers 32 when none is set. log2 is the count of
// bits needed to hold the value, one more than that position: 1023 gives 9 and 10, 1024 gives 10
// and 11, and zero needs 0 bits.
TEST(BitFunctionsTest, HighestBitAndBitsNeeded) {
    const struct {
        std::uint32_t x;
        unsigned msb;
        unsigned log2;
    } cases[] = {{0, 32, 0},
                 {1, 0, 1},
                 {2, 1, 2},
                 {3, 1, 2},
                 {4, 2, 3},
                 {1023, 9, 10},
                 {1024, 10, 11},
                 {0x80000000u, 31, 32},
                 {0xFFFFFFFFu, 31, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(msb32(c.x), c.msb);
        EXPECT_EQ(internal::log2(c.x), c.log2);
    }
}

TEST(BitFunctionsTest, FindFirstSetBitTakesTheHighestBitOfTheFirstNonZeroWord) {
    const std::uint32_t none[] = {0, 0};
    const std::uint32_t second[] = {0, 0x00010001u, 0xFFFFFFFFu};
    const std::uint32_t first[] = {0x5u, 0x80000000u};
    EXPECT_EQ(BitArray::findFirstSetBit(none, 2), -1);
    EXPECT_EQ(BitArray::findFirstSetBit(none, 0), -1);
    // Word 0 is empty and the highest set bit of word 1 is 16, so the answer is 32 + 16 = 48. Bit
    // 0 of the same word does not win, and word 2 is not considered.
    EXPECT_EQ(BitArray::findFirstSetBit(second, 3), 48);
    EXPECT_EQ(BitArray::findFirstSetBit(first, 2), 2);

    BitArray bits(70);
    // 70 bits need three 32-bit words, as two hold only 64.
    EXPECT_EQ(bits.getWordCount(), 3u);
    EXPECT_EQ(bits.findFirstSetBit(), -1);
    bits.set(69);
    bits.set(40);
    // Bit 40 lies in word 1 and bit 69 in word 2, so the earlier word decides.
    EXPECT_EQ(bits.findFirstSetBit(), 40);
    bits.clear(40);
    EXPECT_TRUE(bits.test(69));
    EXPECT_EQ(bits.findFirstSetBit(), 69);
}

TEST(PackedIntegerArrayTest, ThreeBitEntry21StraddlesTheFirstTwoWords) {
    PackedIntegerArray array(22, 3);
    ASSERT_TRUE(array.isValid());
    array.setZeros();
    // Entry 21 starts at 21 * 3 = 63, so one bit lands at the top of the first 64-bit word and two
    // at the bottom of the second.
    array.set(21, 0b101);  // bits 63 to 65
    EXPECT_EQ(array[21], 0b101u);
    EXPECT_EQ(array[20], 0u);

    // Starting from all ones shows that a write also clears bits; merely OR-ing 0b010 in would
    // leave 0b111.
    array.setOnes();
    array.set(21, 0b010);
    EXPECT_EQ(array[21], 0b010u);
    EXPECT_EQ(array[20], 0b111u);
}

TEST(PackedIntegerArrayTest, EntriesOfEveryWidthKeepTheirValuesAndNeighbours) {
    for (unsigned bits : {1u, 3u, 7u, 13u, 31u, 32u, 33u, 63u, 64u}) {
        SCOPED_TRACE(bits);
        const std::uint32_t count = 200;
        // Width 64 needs its own case because shifting a 64-bit value by 64 is undefined. Width 3
        // gives (1 << 3) - 1 = 7.
        const std::uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
        PackedIntegerArray array(count, static_cast<std::uint8_t>(bits));
        ASSERT_TRUE(array.isValid());
        array.setOnes();
        EXPECT_EQ(array[count - 1], mask);

        std::uint64_t seed = 0x9E3779B97F4A7C15ull;
        std::vector<std::uint64_t> expected(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Unsigned arithmetic wraps, so this gives the same scattered values on every run and
            // a failure can be repeated.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            expected[i] = seed & mask;
            array.set(i, expected[i]);
        }
        // Inverting every second entry flips each of its bits, while the odd entries between them
        // must stay as they were.
        for (std::uint32_t i = 0; i < count; i += 2) {
            expected[i] = ~expected[i] & mask;
            array.set(i, expected[i]);
        }
        // Reading starts only after all writes, so damage done to a neighbour by a later write is
        // noticed.
        for (std::uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(array[i], expected[i]) << i;
        }
        array.setZeros();
        EXPECT_EQ(array[count / 2], 0u);
    }
}

TEST(PackedIntegerArrayTest, EntryWidthOutsideOneTo64IsRefused) {
    EXPECT_FALSE(PackedIntegerArray(4, 0).isValid());
    EXPECT_FALSE(PackedIntegerArray(4, 65).isValid());
    // An array without entries is valid; only the width decides about refusal here.
    EXPECT_TRUE(PackedIntegerArray(0, 8).isValid());
}

}  // namespace
}  // namespace lattice
