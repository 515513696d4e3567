#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

#include "legacy/webservice/TreeAdapter.h"

// One named adapter of the adapter file: its `tree` elements in document order.
class ServiceAdapter {
public:
    // Throws the property tree's bad-path error for a `tree` without `name`.
    ServiceAdapter(std::string name, const boost::property_tree::ptree& element);

    const std::string& getName() const { return mName; }
    void loadAdapters(const boost::property_tree::ptree& element);
    // The first tree of that name, or null.
    const TreeAdapter* getAdapter(const std::string& name) const;

private:
    std::string mName;
    std::vector<std::unique_ptr<TreeAdapter>> mTrees;
};
