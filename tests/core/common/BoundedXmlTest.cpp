/*
 * Checks that XML is measured before it is parsed, so that text which is too large or too deep
 * never reaches the tree reader. A table of generators makes texts of a chosen depth, and each is
 * tried at the bound and one level past it. The depth counted from the text is compared with the
 * depth of the tree that the reader builds, which ties the count to the reader's behaviour under
 * each set of flags. A second test covers the messages, the line number and the size bound.
 */
#include "core/common/BoundedXml.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include "support/DeepXml.h"

namespace {

namespace pt = boost::property_tree;
namespace xml = pt::xml_parser;

// The deepest level below the root (of the small trees read here).
std::size_t depthOf(const pt::ptree& tree) {
    // The root itself counts as 0 and a node without children adds nothing, so a single element
    // gives 1.
    std::size_t deepest = 0;
    for (const auto& child : tree) deepest = std::max(deepest, 1 + depthOf(child.second));
    return deepest;
}

// An opening "<a>" is three characters long, so levels * 3 is the place just after the innermost
// one.
std::string nested(std::size_t levels, const std::string& inner) {
    return testsupport::deepXml("<a>", levels, true, "", "").insert(levels * 3, inner);
}

// The count is the depth of the tree the reader makes, however the text hides its tags, with
// each of the reader's flags: a text at the bound is read, one a level deeper is refused unread.
TEST(BoundedXml, TextAtTheBoundIsReadAndALevelDeeperRefused) {
    constexpr unsigned kBound = 8;
    // Each piece holds text that looks like a tag or an end mark, such as "]>" inside a comment in
    // the DOCTYPE, which a simple count of brackets would take for real.
    const std::string head =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE a [<!ELEMENT a ANY> [<!-- ]> -->]]>"
        "<?pi </a> ?><!-- </a> -->";
    // The generators take off the levels that their content adds. Attributes add two, the
    // <xmlattr> node and the attribute below it. At depth 8 the empty element therefore sits in 8
    // - 3 = 5 elements, with b at 6, <xmlattr> at 7 and x at 8. Comments and separate text nodes
    // add one level, unless the flags drop or merge them.
    const struct {
        const char* name;
        int flags;
        // Text whose tree is that many levels deep.
        std::function<std::string(std::size_t)> text;
    } cases[] = {
        {"text", 0, [](std::size_t n) { return nested(n, "v"); }},
        {"trimmed", xml::trim_whitespace, [](std::size_t n) { return nested(n, " v\n"); }},
        {"text nodes", xml::no_concat_text, [](std::size_t n) { return nested(n - 1, " v "); }},
        {"attributes", 0,
         [](std::size_t n) { return testsupport::deepXml("<a x=\"/>\" y='</a>'>", n - 2); }},
        {"empty element with attributes", 0,
         [](std::size_t n) { return nested(n - 3, "<b x=\"1\"/>"); }},
        {"cdata", 0, [](std::size_t n) { return testsupport::deepXml("<a><![CDATA[</a>]]>", n); }},
        {"cdata nodes", xml::no_concat_text | xml::trim_whitespace,
         [](std::size_t n) { return testsupport::deepXml("<a><![CDATA[</a>]]>", n - 1); }},
        {"comments", 0,
         [](std::size_t n) { return testsupport::deepXml("<a><!-- </a> -->", n - 1); }},
        {"comments dropped", xml::no_comments,
         [](std::size_t n) { return testsupport::deepXml("<a><!-- </a> -->", n); }},
        {"declarations and instructions", xml::trim_whitespace,
         [&](std::size_t n) { return head + nested(n, "<?pi </a>?><!x </a>>"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = c.text(kBound);
        EXPECT_EQ(Util::xmlTreeDepth(at, c.flags), kBound);
        pt::ptree tree;
        // The size limit is exactly the length of the text, so a refusal could only come from the
        // depth.
        ASSERT_NO_THROW(Util::readBoundedXml(at, tree, c.flags, {at.size(), kBound}));
        EXPECT_EQ(depthOf(tree), kBound);

        const std::string past = c.text(kBound + 1);
        EXPECT_EQ(Util::xmlTreeDepth(past, c.flags), kBound + 1);
        pt::ptree untouched;
        // Marks the tree, so the check below shows that a refused text leaves the caller's tree as
        // it was.
        untouched.put("kept", 1);
        EXPECT_THROW(Util::readBoundedXml(past, untouched, c.flags, {past.size(), kBound}),
                     xml::xml_parser_error);
        EXPECT_EQ(untouched.size(), 1u);
    }
}

TEST(BoundedXml, TextPastItsSizeOrDepthIsRefusedWhereItPassedTheBound) {
    const std::string text = "<a>\n<b>\n<c/></b>\n</a>";
    pt::ptree tree;
    // a, b and c make three levels, and both limits are met exactly, so the bounds are inclusive.
    EXPECT_NO_THROW(Util::readBoundedXml(text, tree, 0, {text.size(), 3}));
    try {
        Util::readBoundedXml(text, tree, 0, {text.size(), 2});
        ADD_FAILURE() << "read past the depth";
    } catch (const xml::xml_parser_error& e) {
        EXPECT_EQ(e.message(), "nested too deep");
        // c is the first element past two levels and stands on the third line, so the error names
        // that line and not the end of the text.
        EXPECT_EQ(e.line(), 3u);
    }
    try {
        // One byte less than the text needs, with enough depth, so only the size can be the cause.
        Util::readBoundedXml(text, tree, 0, {text.size() - 1, 3});
        ADD_FAILURE() << "read past the size";
    } catch (const xml::xml_parser_error& e) {
        EXPECT_EQ(e.message(), "text too large");
    }
    // Bad text within the bounds is refused by the reader itself, as before.
    EXPECT_THROW(Util::readBoundedXml("<a><b></a", tree, 0, {64, 3}), xml::xml_parser_error);
}

}  // namespace
