#pragma once

#include <cstdint>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/scoped_array.hpp>

class EndDevice;

namespace Parley {
namespace Wren {

// Packs a rule list into the watch's rule image (count, offset table, the rules each closed by
// a check byte) and writes it into the rule store that the catalogue row places. Lives for one
// call; the device is borrowed.
class WrenRulesConverter {
public:
    explicit WrenRulesConverter(EndDevice* device) : mDevice(device) {}

    // custommodeconfig.rulestoresize; 0 when the row has none.
    std::uint32_t getRuleStoreSize();
    // Builds the image of the rules (one child per rule, its bytes under "binarydata") and
    // writes and finalizes it. False, with nothing written, when it does not fit the store.
    bool saveRuleTreeToDevice(const boost::property_tree::ptree& rules);
    // `buffer` holds at least getRuleStoreSize() bytes. With `write` the image goes to the
    // watch; without, `length` receives the used length.
    bool saveRuleTreeToDevice(const boost::property_tree::ptree& rules,
                              boost::scoped_array<unsigned char>& buffer, std::uint32_t& length,
                              bool write);

    // The low 8 bits of the length XOR every byte; 0 for no bytes.
    static std::uint8_t lrcChkSize32Sum(const unsigned char* data, std::uint32_t length);

private:
    std::uint32_t getRuleStoreLocation();

    EndDevice* mDevice;
};

}  // namespace Wren
}  // namespace Parley
