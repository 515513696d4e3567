/*
 * Builds one TreeAdapter for each `tree` child and finds them again by a linear search, so the
 * first of two trees with one name wins.
 */
#include "legacy/webservice/ServiceAdapter.h"

#include <boost/property_tree/ptree.hpp>

ServiceAdapter::ServiceAdapter(std::string name, const boost::property_tree::ptree& element)
    : mName(std::move(name)) {
    loadAdapters(element);
}

void ServiceAdapter::loadAdapters(const boost::property_tree::ptree& element) {
    for (const auto& child : element) {
        if (child.first != "tree") continue;
        // Trees are appended, so a second load adds to the first. Holding them by pointer keeps
        // results of getAdapter valid when the vector grows.
        mTrees.push_back(std::make_unique<TreeAdapter>(
            child.second.get<std::string>("<xmlattr>.name"),
            child.second.get<std::string>("<xmlattr>.format", ""), child.second));
    }
}

const TreeAdapter* ServiceAdapter::getAdapter(const std::string& name) const {
    for (const auto& tree : mTrees) {
        if (tree->getName() == name) return tree.get();
    }
    return nullptr;
}
