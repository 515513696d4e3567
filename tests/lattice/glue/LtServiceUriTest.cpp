// Paths of a client's service: splitting, matching concrete paths against templates, reading
// and filling parameter positions.
#include "lattice/glue/LtServiceUri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KDX {
namespace {

TEST(LtServiceUri, SplitsAtSlashesAndSerialisesBack) {
    struct Case {
        const char* path;
        std::size_t segments;
        const char* text;
    };
    // Empty segments are dropped, so "/a//b/" keeps only a and b. The text always gets a leading
    // slash, except that a path without segments becomes the empty string.
    for (const Case& c : {Case{"/a//b/", 2, "/a/b"}, Case{"a/b", 2, "/a/b"}, Case{"/", 0, ""},
                          Case{"", 0, ""}, Case{"/Dev/{id}/Info", 3, "/Dev/{id}/Info"}}) {
        SCOPED_TRACE(c.path);
        const LtServiceUri uri(c.path, true);
        EXPECT_EQ(c.segments, uri.getSegments().size());
        EXPECT_EQ(c.text, uri.serialize());
    }
    // Braces must enclose the whole segment: "{a}{b}" and even "{}" count as parameters, while
    // text before or after the braces makes the segment a literal.
    const LtServiceUri braces("/{a}{b}/{}/x{a}/{a}x", true);
    const std::vector<bool> expected{true, true, false, false};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], braces.getSegments()[i].isParameter) << i;
    }
    // Without the template flag, braces are ordinary text.
    EXPECT_FALSE(LtServiceUri("/{a}", false).getSegments()[0].isParameter);
}

TEST(LtServiceUri, TemplatesMatchDigitsInParameterPositionsAndLiteralsExactly) {
    const LtServiceUri templ("/Dev/{id}/Info", true);
    struct Case {
        const char* path;
        bool match;
    };
    // A parameter position takes ASCII digits only, so leading zeros pass but a sign, a letter, a
    // space or non-ASCII bytes do not. Literals are case-sensitive, and both paths need the same
    // number of segments.
    for (const Case& c : {Case{"/Dev/12/Info", true}, Case{"/Dev/007/Info", true},
                          Case{"/Dev/-1/Info", false}, Case{"/Dev/1a/Info", false},
                          Case{"/Dev/ 1/Info", false}, Case{"/Dev/\xd9\xa1/Info", false},
                          Case{"/dev/12/Info", false}, Case{"/Dev/12", false},
                          Case{"/Dev/12/Info/x", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.match, templ.isMatch(LtServiceUri(c.path, false)));
    }
    // Only a template matches anything.
    EXPECT_FALSE(LtServiceUri("/Dev/1", false).isMatch(LtServiceUri("/Dev/1", false)));
}

TEST(LtServiceUri, ParameterValuesAreReadInOrderAndFilledFromTheLeft) {
    const LtServiceUri templ("/Dev/{id}/Sub/{n}", true);
    std::vector<int> values;
    LtServiceUri("/Dev/12/Sub/3", false).getPathParamValues(templ, values);
    EXPECT_EQ((std::vector<int>{12, 3}), values);
    values.clear();
    // A number too large for an int is held at the largest int instead of wrapping.
    LtServiceUri("/Dev/99999999999/Sub/0", false).getPathParamValues(templ, values);
    EXPECT_EQ((std::vector<int>{2147483647, 0}), values);
    // A shorter path than the template is read only as far as it goes.
    values.clear();
    LtServiceUri("/Dev/4", false).getPathParamValues(templ, values);
    EXPECT_EQ((std::vector<int>{4}), values);

    LtServiceUri filled("/Dev/{id}/Info", true);
    // The index counts all segments from zero, not just the parameters: the template has 0 to 2,
    // so 3 is refused, and {id} is at 1.
    EXPECT_FALSE(filled.setSegment(3, "5"));
    EXPECT_TRUE(filled.setSegment(1, "5"));
    EXPECT_EQ("/Dev/5/Info", filled.serialize());
    // A filled position becomes a literal and no longer counts as a parameter.
    for (const auto& segment : filled.getSegments()) EXPECT_FALSE(segment.isParameter);
}

}  // namespace
}  // namespace KDX
