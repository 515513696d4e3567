#include "legacy/model/base/PoiName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PoiNameTest, AcceptsOnlyTheCharactersTheWebServiceTakes) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"", true},
        {"Caf\xC3\xA9", true},
        {"Hut 3, \"Top\" (2'100 m) +5% - a/b: ok? yes!", true},
        {"\xC3\x80\xC3\xBF", true},  // À ÿ: the ends of the Latin-1 letters
        {"25\xC2\xB0", true},        // the degree sign
        {"\xC2\x8C\xC2\x9C\xC2\x9F", true},
        {"\xC3", true},  // a lead byte needs no follower
        {"a#b", false},
        {"a&b", false},
        {"a;b", false},
        {"a=b", false},
        {"[x]", false},
        {"a\tb", false},
        {"a\xC3\x97z", false},   // the multiplication sign
        {"\xC3\xB7", false},     // the division sign
        {"\xC3\x90", false},     // Ð
        {"\xC2\xA9", false},     // © is no letter
        {"a\xA9", false},        // a second byte needs its lead byte just before it
        {"\xC2\xC3\xA9", true},  // ... and only that one
        {"\xC3\xC2\xB0", true},
        {"\xC2\xA9\xC3", false},
        {std::string("a\0b", 3), false},
        {"\xE2\x82\xAC", false},  // three-byte sequences are refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, Ravenmark::isValidPOIName(c.name));
    }
}

}  // namespace
