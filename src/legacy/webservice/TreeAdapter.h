#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

// One named adapter tree of the adapter file: a list of `node` elements, each moving one value
// or list between a path of the program's tree (`key`) and a path of the other tree
// (`target`). Never changed after loading, so conversions may share it.
class TreeAdapter {
public:
    TreeAdapter(std::string name, std::string format, boost::property_tree::ptree tree);
    virtual ~TreeAdapter() = default;

    const std::string& getName() const { return mName; }
    const std::string& getFormat() const { return mFormat; }
    const boost::property_tree::ptree& getTree() const { return mTree; }

    // Applies every node in document order; `reverse` reads `source` at the nodes' targets and
    // writes `target` at their keys. What was written before a failure stays in `target`.
    void convert(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
                 bool reverse, const std::string& prefix) const;

private:
    std::string mName;
    std::string mFormat;
    boost::property_tree::ptree mTree;
};
