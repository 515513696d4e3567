#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace Util {

// The reader below is recursive: text a device sent nests no deeper than this.
constexpr unsigned kMaxDeviceXmlDepth = 64;

// The deepest element nesting of the text, counted on its tags alone (comments, declarations
// and empty elements do not open a level).
unsigned xmlNestingDepth(const std::string& text);

// Parses XML text that came from a device, as read_xml with the flags does; throws
// boost::property_tree::xml_parser_error, as read_xml does for bad text, when it nests
// deeper than kMaxDeviceXmlDepth, before any of it is parsed.
void readDeviceXml(const std::string& text, boost::property_tree::ptree& out, int flags = 0);

}  // namespace Util
