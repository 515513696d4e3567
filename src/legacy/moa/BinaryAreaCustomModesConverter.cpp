/*
 * Wraps the custom-mode converter so that its output becomes an area image in the caller's buffer.
 * convert() checks the area size, the buffer and the device, lets a temporary converter build the
 * binary from the tree, and copies the result over if it fits. setDevice() must have been called
 * with a device before convert(), which otherwise fails.
 */
#include "legacy/moa/BinaryAreaCustomModesConverter.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/common/DebugLog.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace Parley {

bool BinaryAreaCustomModesConverter::convert(const boost::property_tree::ptree& tree,
                                             boost::scoped_array<unsigned char>& buffer,
                                             unsigned int& length) {
    const unsigned int size = getAreaStoreSize();
    if (size == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] BinaryAreaCustomModesConverter::convert: Store size unknown/invalid",
                     mName.c_str());
        return false;
    }
    unsigned char* image = buffer.get();
    if (!image) return false;
    std::fill(image, image + size, 0);
    if (!mDevice) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] BinaryAreaCustomModesConverter::convert: No NspEndDevice",
                     mName.c_str());
        return false;
    }
    try {
        Wren::WrenCustomModeConverter converter(mDevice, mName);
        if (!converter.convertTreeToDevice(tree)) return false;
        length = converter.getBinarySize();
        // The binary's size is independent of the area's, so it is checked before the copy. length
        // has already been overwritten here, so a caller must go by the return value, not by
        // length.
        if (length > size) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] BinaryAreaCustomModesConverter::convert: CustomModes size larger "
                         "than FLASH area",
                         mName.c_str());
            return false;
        }
        // Copied while the local converter still exists; bytes beyond length stay zero from the
        // fill above.
        std::memcpy(image, converter.getBinary(), length);
        return true;
    } catch (const std::exception& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] BinaryAreaCustomModesConverter::convert: failed with exception: %s",
                     mName.c_str(), error.what());
        return false;
    }
}

}  // namespace Parley
