/*
 * Keeps the name and number pairs in a boost::bimap hidden behind a pointer, so that users of the
 * header do not need Boost.
 */
#include "legacy/wrenmodes/BXmlNameMap.h"

#include <boost/bimap.hpp>

namespace Parley {
namespace Wren {

struct BXmlNameMap::Map {
    boost::bimap<std::string, std::int32_t> pairs;
};

BXmlNameMap::BXmlNameMap() : mpMap(std::make_unique<Map>()) {}
// Defined here because unique_ptr can delete a Map only where the struct is complete.
BXmlNameMap::~BXmlNameMap() = default;

void BXmlNameMap::insert(const std::string& name, std::int32_t number) {
    // The result is dropped, so a refused row shows only in a smaller size().
    mpMap->pairs.insert({name, number});
}

std::optional<std::int32_t> BXmlNameMap::findNumber(const std::string& name) const {
    const auto found = mpMap->pairs.left.find(name);
    if (found == mpMap->pairs.left.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> BXmlNameMap::findName(std::int32_t number) const {
    const auto found = mpMap->pairs.right.find(number);
    if (found == mpMap->pairs.right.end()) return std::nullopt;
    return found->second;
}

std::int32_t BXmlNameMap::number(const std::string& name) const {
    return mpMap->pairs.left.at(name);
}

const std::string& BXmlNameMap::name(std::int32_t number) const {
    // Refers into the map, so it is valid only while this object lives.
    return mpMap->pairs.right.at(number);
}

std::size_t BXmlNameMap::size() const { return mpMap->pairs.size(); }

}  // namespace Wren
}  // namespace Parley
