#include "core/common/DeviceXml.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <string>

#include "core/common/BoundedXml.h"
#include "support/DeepXml.h"

namespace {

std::string nested(unsigned depth) {
    std::string text;
    for (unsigned i = 0; i < depth; ++i) text += "<a>";
    text += "v";
    for (unsigned i = 0; i < depth; ++i) text += "</a>";
    return text;
}

// Text nested up to the bound is read; deeper text is refused before the recursive reader
// sees it, however deep it goes.
TEST(DeviceXml, NestingPastTheBoundIsRefusedUnparsed) {
    const struct {
        std::string text;
        unsigned depth;
        bool read;
    } cases[] = {
        {"<kfl><a>1</a><b/></kfl>", 2, true},
        {"<?xml version=\"1.0\"?><!-- note --><kfl><e/><e/></kfl>", 2, true},
        {nested(Util::kMaxDeviceXmlDepth), Util::kMaxDeviceXmlDepth, true},
        {nested(Util::kMaxDeviceXmlDepth + 1), Util::kMaxDeviceXmlDepth + 1, false},
        {nested(200000), 200000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.depth, Util::xmlTreeDepth(c.text));
        boost::property_tree::ptree tree;
        bool read = true;
        try {
            Util::readDeviceXml(c.text, tree);
        } catch (const boost::property_tree::xml_parser_error&) {
            read = false;
        }
        EXPECT_EQ(c.read, read) << c.depth;
        EXPECT_EQ(c.read, !tree.empty()) << c.depth;
    }
}

// Tags hidden in attribute values, CDATA and comments nest the tree as deep as plain ones: the
// text is refused all the same, unparsed.
TEST(DeviceXml, DeepTextIsRefusedWhateverHidesItsTags) {
    for (const auto& opener : testsupport::kDeepOpeners) {
        const std::string text = testsupport::deepXml(opener.text, 100000, true, "<r>", "</r>");
        boost::property_tree::ptree tree;
        EXPECT_THROW(Util::readDeviceXml(text, tree), boost::property_tree::xml_parser_error)
            << opener.name;
        EXPECT_TRUE(tree.empty()) << opener.name;
    }
}

}  // namespace
