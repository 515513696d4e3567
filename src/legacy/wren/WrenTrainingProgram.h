#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>

// The training program image of a watch, built from the plans under "kfl.Plans" of a device
// tree: a 12-byte header (first date, heart-rate zone limits, item count) and 40-byte items,
// each dated in days from the first stored plan. Callers read the members directly and write
// headerSize() bytes when `empty`, else `size`.
class WrenTrainingProgram {
public:
    static constexpr std::uint32_t kDefaultAddress = 4096;
    static constexpr std::uint32_t kDefaultSize = 3072;
    static constexpr std::uint32_t kItemSize = 40;

    // A plan without "Date" or "Intensity", or without "Activity.ID" where it has no
    // "Activity.LocalizedName", throws the tree's path or data error; a date that does not
    // parse throws the date parser's error.
    explicit WrenTrainingProgram(const boost::property_tree::ptree& tree);
    WrenTrainingProgram(const boost::property_tree::ptree& tree, std::uint32_t address,
                        std::uint32_t size);

    void convert(const boost::property_tree::ptree& tree);
    static std::uint32_t headerSize() { return 12; }

    std::unique_ptr<unsigned char[]> data;
    bool valid = false;
    bool empty = true;
    std::uint32_t address = kDefaultAddress;
    std::uint32_t size = kDefaultSize;
};
