/*
 * Runs a table of URIs through splitPath with one fixed base and compares both outputs with the
 * expected strings.
 */
#include "resources/legacy/SplitPath.h"

#include <gtest/gtest.h>

#include <string>

namespace KDX {
namespace {

TEST(SplitPathTest, CutsTheFirstSegmentBelowTheBase) {
    struct Case {
        const char* uri;
        // Percent-decoded: 1%202 gives "1 2".
        const char* first;
        // Keeps its leading slash, and is empty when nothing follows the first segment.
        const char* rest;
    };
    // The base must end at a segment boundary, so Accessory gives nothing although it begins with
    // Access.
    const Case cases[] = {
        {"kelvor://LegacyDevice/Access/123", "123", ""},
        {"kelvor://LegacyDevice/Access/123/Dev/Info", "123", "/Dev/Info"},
        {"kelvor://LegacyDevice/Access/1%202/Dev", "1 2", "/Dev"},
        {"kelvor://LegacyDevice/Access/", "", ""},
        // The base is matched with its letter case.
        {"kelvor://legacydevice/access/123/Dev", "", ""},
        {"kelvor://LegacyDevice/Accessory/123", "", ""},
        {"kelvor://LegacyDevice/Access", "", ""},
        {"not a uri", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        Header header;
        header.mUri = c.uri;
        // Filled beforehand so that a URI without a match passes only if splitPath clears both.
        std::string first = "stale", rest = "stale";
        splitPath(header, "LegacyDevice/Access", first, rest);
        EXPECT_EQ(c.first, first);
        EXPECT_EQ(c.rest, rest);
    }
}

}  // namespace
}  // namespace KDX
