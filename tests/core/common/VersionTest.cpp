/*
 * Pins the library's own version numbers and exercises the parser that rescues a three-part
 * version from loosely written text. The parser returns the normalised version and hands back
 * trailing text through its second argument.
 */
#include "core/common/Version.h"

#include "core/common/VersionString.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include <stdexcept>

namespace {

TEST(Version, NumbersOfTheLibraryVersion) {
    EXPECT_EQ("2.72.3", Vellum::getVersionString());
    EXPECT_EQ(2, Vellum::getVersionMajor());
    EXPECT_EQ(72, Vellum::getVersionMinor());
    EXPECT_EQ(3, Vellum::getVersionPatch());
    EXPECT_EQ("", Vellum::getRevision());
    EXPECT_EQ(0, Vellum::getBuildNumber());
    // A day below 10 is padded with a blank, as in __DATE__, hence the space in the first day
    // class.
    EXPECT_THAT(Vellum::getBuildDate(),
                testing::MatchesRegex("[A-Z][a-z][a-z] [ 1-3][0-9] [0-9]{4} "
                                      "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]"));
}

// Missing or empty parts become 0, a fourth number is dropped, and the major number wraps at 256,
// so 300 gives 44.
TEST(RescueVellumVersionString, NormalisesToMajorMinorPatch) {
    struct Case {
        const char* in;
        const char* out;
        const char* revision;
    } cases[] = {
        {"v 2.72.3-beta1", "2.72.3", "-beta1"},
        {"3.1", "3.1.0", ""},
        {"1.2.3.4", "1.2.3", ""},
        {"300.1.1", "44.1.1", ""},
        {"1..2", "1.2.0", ""},
        {"7", "7.0.0", ""},
        {"1.2.65535rc 1", "1.2.65535", "rc1"},
        {"release 01.002.3", "1.2.3", ""},
    };
    for (const Case& c : cases) {
        // A leftover value, so the cases expecting an empty revision prove that it is cleared.
        std::string revision = "stale";
        EXPECT_EQ(c.out, Util::rescueVellumVersionString(c.in, revision)) << c.in;
        EXPECT_EQ(c.revision, revision) << c.in;
    }
}

TEST(RescueVellumVersionString, BadTexts) {
    std::string revision;
    EXPECT_THROW(Util::rescueVellumVersionString("none", revision), std::out_of_range);
    EXPECT_THROW(Util::rescueVellumVersionString("", revision), std::out_of_range);
    // 65536 is one more than the largest patch number accepted above; text without digits fails
    // differently, with out_of_range.
    EXPECT_THROW(Util::rescueVellumVersionString("1.65536.0", revision), boost::bad_lexical_cast);
}

}  // namespace
