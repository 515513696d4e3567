#include "core/common/DeviceXml.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <string>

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
        {"<?xml version=\"1.0\"?><!-- note --><kfl><e/><e/></kfl>", 1, true},
        {nested(Util::kMaxDeviceXmlDepth), Util::kMaxDeviceXmlDepth, true},
        {nested(Util::kMaxDeviceXmlDepth + 1), Util::kMaxDeviceXmlDepth + 1, false},
        {nested(200000), 200000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.depth, Util::xmlNestingDepth(c.text));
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

}  // namespace
