#pragma once

#include <map>
#include <string>

#include "legacy/moa/BinaryAreaConverter.h"

namespace Parley {

// The Apps area image from a list of apps (rules): a count with its check byte, a table of
// the apps' offsets ended by the image length, then each app: type, activity id, the check
// byte of its data, a 29-byte name and its data bytes. Every write stays inside the area.
class BinaryAreaAppsConverter : public BinaryAreaConverter {
public:
    using BinaryAreaConverter::BinaryAreaConverter;

    // The children of `tree`, whatever their keys, are the apps ("type", "activityid", "name",
    // "binarydata" with one decimal byte value per child).
    bool convert(const boost::property_tree::ptree& tree,
                 boost::scoped_array<unsigned char>& buffer, unsigned int& length) override;
    std::string getAreaName() const override { return "Apps"; }

    // Fills the type map; without it every app gets type 0.
    void init();
    // 0 for a name the map lacks.
    unsigned char typeMapping(const std::string& type) const;

private:
    std::map<std::string, unsigned char> mTypeMap;
};

}  // namespace Parley
