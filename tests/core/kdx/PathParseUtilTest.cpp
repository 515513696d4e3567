/*
 * Pins down how a URI is cut below a node and which plain paths are accepted. Each table row runs
 * through getSubPathParts in one loop, and the joined form of getSubPath is checked separately.
 * The path check has one list of accepted and one of refused texts.
 */
#include "core/kdx/PathParseUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KDX::PathParseUtil;

namespace {

struct PathCase {
    const char* node;
    const char* uri;
    // A URI outside the node, or the node itself, is expected as one empty string, not as an empty
    // vector.
    std::vector<std::string> parts;
};

// Empty segments are kept: ".../ABC123/entries/" gives a third, empty part. Directly after the
// node, a trailing slash changes nothing.
const PathCase kCases[] = {
    {"KDX/Logbook", "kelvor://KDX/Logbook/ABC123/entries", {"ABC123", "entries"}},
    // The node is matched without regard to case; the segments keep theirs.
    {"KDX/Logbook", "kelvor://kdx/LOGBOOK/ABC123/Entries", {"ABC123", "Entries"}},
    {"KDX/Logbook", "kelvor://KDX/Logbook/ABC123/entries/", {"ABC123", "entries", ""}},
    {"KDX/Logbook", "kelvor://KDX/Logbook/ABC123//entries", {"ABC123", "", "entries"}},
    {"KDX/Logbook", "kelvor://KDX/Logbook", {""}},
    {"KDX/Logbook", "kelvor://KDX/Logbook/", {""}},
    {"KDX/Logbook", "kelvor://KDX/Routes/ABC123", {""}},
    // A sibling whose name starts with the node's name is another node.
    {"KDX/Logbook", "kelvor://KDX/LogbookX/ABC123", {""}},
    {"KDX/Logbook", "kelvor://KDX", {""}},
    {"KDX/Logbook", "kelvor://KDX/Logbook/ABC123/entries?a=b#frag", {"ABC123", "entries"}},
    {"KDX/Logbook", "kelvor://user@KDX:99/Logbook/ABC123", {"ABC123"}},
    // Escapes are decoded before the split, an escaped slash included.
    {"KDX/Logbook", "kelvor://KDX/Logbook/ABC%2F123/a%20b", {"ABC", "123", "a b"}},
    {"KDX/Logbook", "KDX/Logbook/ABC123", {""}},
    {"KDX/Logbook", "", {""}},
    {"LegacyDevice/Logbook", "kelvor://LegacyDevice/Logbook/ABC123/byid/77/data",
     {"ABC123", "byid", "77", "data"}},
};

}  // namespace

TEST(PathParseUtilTest, CutsTheSegmentsBelowTheNode) {
    for (const auto& c : kCases) {
        EXPECT_EQ(c.parts, PathParseUtil::getSubPathParts(c.node, c.uri)) << c.node << " " << c.uri;
    }
}

TEST(PathParseUtilTest, SubPathHasNoLeadingSeparator) {
    EXPECT_EQ("ABC123/byid/77/data",
              PathParseUtil::getSubPath("KDX/Logbook", "kelvor://KDX/Logbook/ABC123/byid/77/data?x=1"));
    EXPECT_EQ("", PathParseUtil::getSubPath("KDX/Logbook", "kelvor://KDX/Logbook"));
}

TEST(PathParseUtilTest, PlainPathsNameOnePlaceOfTheTree) {
    using namespace std::string_literals;
    // Dots matter only when they make up a whole segment, so "a.b", "..c" and "...d" pass.
    for (const std::string& path :
         {""s, "/"s, "KDX"s, "KDX/"s, "/KDX/Version"s, "KDX/Version/"s, "KDX/a.b/..c/...d"s,
          "KDX/Ver sion"s, "KDX/\x7e\xc3\xa9"s, "KDX//Version"s, "KDX/ /Version"s, "//"s,
          "//KDX"s, "KDX//"s, "KDX/Version//"s}) {
        EXPECT_TRUE(PathParseUtil::isPlainPath(path)) << path;
    }
    // The s suffix keeps the length of each literal, so the texts with \0 are tested whole instead
    // of ending at the NUL. The blank in ". ." does not hide the two dots. Byte 0x7f is refused,
    // while 0x7e passes above.
    for (const std::string& path :
         {"."s, ".."s, "KDX/."s, "KDX/.."s, "KDX/../Version"s, "KDX/./Version"s, "../KDX"s,
          "KDX/EventListener/17/../.."s, "KDX/. ./Version"s, "KDX//..//Version"s, "//.."s,
          "KDX/..//"s, "KDX/Version\0/x"s, "KDX/Version\0"s, "\0"s, "KDX/a\tb"s,
          "KDX/a\nb"s, "KDX/a\x7f"s, "KDX/\x1f"s}) {
        EXPECT_FALSE(PathParseUtil::isPlainPath(path)) << path;
    }
}
