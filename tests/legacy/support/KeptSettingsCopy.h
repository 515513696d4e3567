#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <string>

namespace legacysupport {

// A settings tree as a firmware update keeps it in the log library and reads it back: written
// as the library writes its copy, read with every text as written but the indentation between
// elements, which the library's reader drops.
inline boost::property_tree::ptree throughKeptCopy(const boost::property_tree::ptree& settings) {
    using boost::property_tree::ptree;
    ptree document;
    document.add_child("firmwareSavedSettings", settings);
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, document,
        boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    std::istringstream in(out.str());
    ptree back;
    boost::property_tree::read_xml(in, back);
    struct Indentation {
        static void drop(ptree& node) {
            if (node.empty()) return;
            if (node.data().find_first_not_of(" \t\r\n") == std::string::npos) node.data().clear();
            for (auto& child : node) drop(child.second);
        }
    };
    ptree copy = back.get_child("firmwareSavedSettings");
    Indentation::drop(copy);
    return copy;
}

}  // namespace legacysupport
