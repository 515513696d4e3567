#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <string_view>

namespace Util {

// What XML text from outside the service (a file a client names, a client's KFL text, a
// device's answer) may hold before the property tree's reader sees it: that reader recurses
// once per level in its parse, in the making of the tree and in the tree's destruction.
struct XmlBounds {
    std::size_t maxSize;  // bytes
    unsigned maxDepth;    // levels of the tree read, below its root
};

// The deepest level below the root of the tree that read_xml with the flags makes of the text,
// found in one pass without recursion. An element's attributes sit two levels below it (under
// "<xmlattr>"), its comments one level below (unless no_comments), and so does its text with
// no_concat_text. Of text that is no XML: at least the element nesting the parse reaches
// before it fails.
std::size_t xmlTreeDepth(std::string_view text, int flags = 0);

// read_xml of the text with the flags, once the text is found within the bounds. Text past
// them is refused unparsed with boost::property_tree::xml_parser_error, as read_xml refuses
// bad text; its line is where the text passed the bound.
void readBoundedXml(std::string_view text, boost::property_tree::ptree& out, int flags,
                    const XmlBounds& bounds);

}  // namespace Util
