#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/webservice/TreeAdapter.h"

namespace webservicetest {

using boost::property_tree::ptree;

// The single element of an XML text, read as the adapter file is read.
inline ptree element(const std::string& xml) {
    std::istringstream in(xml);
    ptree document;
    boost::property_tree::read_xml(in, document);
    return document.begin()->second;
}

// A tree adapter from the text of one <tree> element.
inline TreeAdapter adapterTree(const std::string& xml) {
    const ptree tree = element(xml);
    return TreeAdapter(tree.get<std::string>("<xmlattr>.name", "t"),
                       tree.get<std::string>("<xmlattr>.format", ""), tree);
}

// Every node of the tree that holds data or has no children, as "path=data", in document
// order; attributes of adapter elements are left out.
inline void collect(const ptree& tree, const std::string& path, std::vector<std::string>& out) {
    for (const auto& child : tree) {
        const std::string childPath = path.empty() ? child.first : path + "." + child.first;
        if (child.second.empty() || !child.second.data().empty())
            out.push_back(childPath + "=" + child.second.data());
        collect(child.second, childPath, out);
    }
}

inline std::vector<std::string> leaves(const ptree& tree) {
    std::vector<std::string> out;
    collect(tree, "", out);
    return out;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string fixture(const std::string& name) {
    return readFile(std::string(KDX_TEST_SOURCE_DIR) + "/../../sim/webservice/" + name);
}

inline std::string shippedAdapterFile() {
    return std::string(KDX_TEST_SOURCE_DIR) + "/../../../config/ServiceAdapter.xml";
}

}  // namespace webservicetest
