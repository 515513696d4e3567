#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Parley {
namespace Wren {

// A fixed two-way map between the names of a BXml image and their 16-bit numbers. Both sides
// are unique: a row whose name or number is taken already is refused and the first stays.
// Filled by the constructor of a subclass, read only afterwards.
class BXmlNameMap {
public:
    ~BXmlNameMap();
    BXmlNameMap(const BXmlNameMap&) = delete;
    BXmlNameMap& operator=(const BXmlNameMap&) = delete;

    // The number of the name, or nothing when the name is absent.
    std::optional<std::int32_t> findNumber(const std::string& name) const;
    // The name of the number, or nothing when the number is absent.
    std::optional<std::string> findName(std::int32_t number) const;
    // Both throw std::out_of_range "bimap<>: invalid key" when the key is absent.
    std::int32_t number(const std::string& name) const;
    const std::string& name(std::int32_t number) const;
    // The number of pairs held.
    std::size_t size() const;

protected:
    BXmlNameMap();
    void insert(const std::string& name, std::int32_t number);

private:
    struct Map;
    std::unique_ptr<Map> mpMap;
};

}  // namespace Wren
}  // namespace Parley
