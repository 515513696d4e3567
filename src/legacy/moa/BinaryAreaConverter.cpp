/*
 * Finds out how large a data area is and computes a check byte for use in area images. The size is
 * either given to the constructor or searched for in the copied area table on first use, because
 * getAreaName() is a pure virtual that the base constructor could not call.
 */
#include "legacy/moa/BinaryAreaConverter.h"

#include "legacy/moa/MoaDevice.h"
#include "legacy/parley/frames/Checksum.h"

namespace Parley {

BinaryAreaConverter::BinaryAreaConverter(const boost::property_tree::ptree& tree,
                                         const std::string& name)
    : mName(name), mAreaSize(0) {
    if (const auto table = tree.get_child_optional(MoaDevice::kBinaryDataAreasKey))
        mAreaTable = *table;
}

BinaryAreaConverter::BinaryAreaConverter(unsigned int size, const std::string& name)
    : mName(name), mAreaSize(size) {}

BinaryAreaConverter::~BinaryAreaConverter() = default;

unsigned int BinaryAreaConverter::getAreaStoreSize() {
    if (mAreaSize != 0) return mAreaSize;
    const std::string name = getAreaName();
    // If the last matching entry has no usable Size, the result is 0 and the next call searches
    // again.
    for (const auto& child : mAreaTable) {
        if (child.first != "BinaryDataArea") continue;
        if (child.second.get<std::string>("Name", "") != name) continue;
        mAreaSize = static_cast<unsigned int>(MoaDevice::areaNumber(child.second, "Size"));
    }
    return mAreaSize;
}

unsigned char BinaryAreaConverter::lrcChkSize32Sum(const unsigned char* data, unsigned int length) {
    if (length == 0) return 0;
    return xorChecksum(static_cast<std::uint8_t>(length), data, length);
}

}  // namespace Parley
