#include "core/common/DeviceXml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <sstream>

namespace Util {

unsigned xmlNestingDepth(const std::string& text) {
    unsigned depth = 0;
    unsigned deepest = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '<') continue;
        const char next = text[i + 1];
        if (next == '/') {
            if (depth > 0) --depth;
        } else if (next != '!' && next != '?') {
            const std::size_t end = text.find('>', i);
            if (end == std::string::npos) break;
            if (text[end - 1] != '/') deepest = std::max(deepest, ++depth);
            i = end;
        }
    }
    return deepest;
}

void readDeviceXml(const std::string& text, boost::property_tree::ptree& out, int flags) {
    if (xmlNestingDepth(text) > kMaxDeviceXmlDepth) {
        throw boost::property_tree::xml_parser_error("elements nested too deep", "", 0);
    }
    std::istringstream in(text);
    boost::property_tree::read_xml(in, out, flags);
}

}  // namespace Util
