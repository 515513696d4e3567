/*
 * Turns property trees into single-line JSON text and JSON text into trees, around Boost's writer
 * and the reader in Util.
 */
#include "core/kdx/Message.h"

#include "core/common/StringConversions.h"
#include "core/kdx/Exception.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace KDX {

std::string Message::toJsonString(const boost::property_tree::ptree& tree) {
    try {
        std::ostringstream stream;
        boost::property_tree::write_json(stream, tree, false);
        std::string text = stream.str();
        // write_json ends its output with a newline even when not pretty-printing.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    } catch (const boost::property_tree::json_parser_error& e) {
        throw Exception(e.what());
    } catch (...) {
        throw Exception("Unknown json conversion error");
    }
}

boost::property_tree::ptree Message::jsonStringToTree(const std::string& text) {
    std::string squeezed;
    std::copy_if(text.begin(), text.end(), std::back_inserter(squeezed),
                 [](unsigned char c) { return !std::isspace(c); });
    // Only this comparison uses the squeezed copy: "{ }" gives an empty tree without the reader,
    // while other text is parsed with its blanks intact.
    if (squeezed == "{}") return {};
    return Util::jsonStringToTree(text);
}

}  // namespace KDX
