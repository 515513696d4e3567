/*
 * Checks the intrusive linked list and the ASCII case helpers against small hand-made data. The
 * list tests link nodes that live on the stack, passing the head by name and the position of the
 * link field as an offset, then flatten the list into a vector of keys to compare the order. The
 * string tests use tables and embedded zero bytes to pin down where each helper stops.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lattice/middleware/Ascii7String.h"
#include "lattice/middleware/LinkedList.h"

namespace lattice {
namespace {

struct Node {
    int key;
    Node* next = nullptr;
};

// The list functions take untyped ordering and search callbacks, so the link inside an element is
// located by this byte offset, which must match the node type.
constexpr std::size_t kNext = offsetof(Node, next);

std::vector<int> keys(const Node* head) {
    std::vector<int> out;
    for (; head != nullptr; head = head->next) {
        out.push_back(head->key);
    }
    return out;
}

// Strictly less, so two equal keys are unordered and an added duplicate can go behind the existing
// one.
bool lessKey(const void* a, const void* b) {
    return static_cast<const Node*>(a)->key < static_cast<const Node*>(b)->key;
}

// Finds the key given as context in a list sorted ascending; gives up once past it.
int findSorted(const void* element, void* context) {
    const int key = static_cast<const Node*>(element)->key;
    const int wanted = *static_cast<int*>(context);
    // The sign steers the search: negative goes on, zero is a match, positive ends it without a
    // result.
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
    // Goes in front of the current first node, so the head variable itself has to change.
    LinkedList::addSorted(head, &zero, lessKey, kNext);
    LinkedList::addSorted(head, &six, lessKey, kNext);
    LinkedList::addSorted(head, &equal, lessKey, kNext);  // after the existing 3
    EXPECT_EQ(keys(head), (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 6}));
    EXPECT_EQ(c.next, &equal);
}

TEST(LinkedListTest, RemovesAndFinds) {
    Node a{1}, b{2}, c{3}, stranger{9};
    Node* head = nullptr;
    for (Node* n : {&c, &b, &a}) {
        LinkedList::addFirst(head, n, kNext);
    }
    EXPECT_FALSE(LinkedList::remove(head, &stranger, kNext));
    EXPECT_TRUE(LinkedList::remove(head, &b, kNext));
    // Removal clears the link of the node taken out, so it no longer points into the list and can
    // be added again, as happens with a below.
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
        // At the end of "ab" a zero byte meets 'c', giving -'c'. '[' and '{' are 32 apart just
        // like a letter's two cases, yet must not be folded together.
        EXPECT_EQ(Ascii7String::noCaseCmp(c.left, c.right, c.length), c.expected);
    }
}

TEST(Ascii7StringTest, ConvertsCaseInPlace) {
    char lower[] = "AbC\0DE";
    // Lowering stops at the zero byte even though the length covers the whole array, so "DE" keeps
    // its case.
    Ascii7String::caseLowConvert(lower, sizeof lower);
    EXPECT_EQ(std::string(lower, sizeof lower), std::string("abc\0DE", sizeof lower));

    char upper[] = "ab\0cd[";
    // Raising does not stop at the zero byte: the five bytes include 'c' and 'd' behind it, while
    // '[' lies outside.
    Ascii7String::caseUpConvert(upper, 5);
    EXPECT_EQ(std::string(upper, sizeof upper), std::string("AB\0CD[", sizeof upper));
}

}  // namespace
}  // namespace lattice
