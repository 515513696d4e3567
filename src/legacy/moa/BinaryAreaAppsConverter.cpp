/*
 * Lays out a list of apps as one block inside a zeroed buffer that the caller supplies. convert()
 * takes the area size from the base class, writes the count and its check byte, then walks the
 * apps once with pos as the single write position: each app's offset goes into the table, and its
 * header and data are appended. The final pos gives both the closing offset and the output length.
 * init() has to run before convert() for type names to have any effect.
 */
#include "legacy/moa/BinaryAreaAppsConverter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "core/common/DebugLog.h"

namespace Parley {

namespace {

constexpr std::uint64_t kAppHeaderSize = 32;
constexpr std::size_t kNameSize = 29;
constexpr unsigned char kDefaultActivity = 1;

// Stores the low 32 bits of value, lowest byte first whatever the host's byte order: 0x1234
// becomes 34 12 00 00.
void put32(unsigned char* at, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

void BinaryAreaAppsConverter::init() {
    mTypeMap["generic"] = 0;
    mTypeMap["guidance"] = 1;
}

unsigned char BinaryAreaAppsConverter::typeMapping(const std::string& type) const {
    const auto found = mTypeMap.find(type);
    return found == mTypeMap.end() ? 0 : found->second;
}

bool BinaryAreaAppsConverter::convert(const boost::property_tree::ptree& tree,
                                      boost::scoped_array<unsigned char>& buffer,
                                      unsigned int& length) {
    const std::uint64_t size = getAreaStoreSize();
    if (size == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] BinaryAreaAppsConverter::convert: Store size unknown/invalid",
                     mName.c_str());
        return false;
    }
    unsigned char* image = buffer.get();
    if (!image) return false;
    const auto outOfArea = [this] {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] BinaryAreaAppsConverter::convert: Out of Apps FLASH area",
                     mName.c_str());
        return false;
    };

    try {
        std::fill(image, image + size, 0);
        // The header and the offset table must fit before anything is written.
        const std::uint64_t count = tree.size();
        // Four bytes for the count and its check byte, plus count + 1 offsets of four bytes: two
        // apps give 16, where the first app then starts.
        std::uint64_t pos = 4 * count + 8;
        if (pos > size) return outOfArea();
        const auto c = static_cast<std::uint16_t>(count);
        image[0] = static_cast<unsigned char>(c);
        image[1] = static_cast<unsigned char>(c >> 8);
        // Covers the two count bytes: for one app they are 01 00, and the result is 2 ^ 1 ^ 0 = 3.
        image[2] = lrcChkSize32Sum(image, 2);

        std::uint64_t index = 0;
        for (const auto& child : tree) {
            const boost::property_tree::ptree& app = child.second;
            const std::uint64_t start = pos;
            // pos is at most size at this point, so the subtraction cannot wrap.
            if (kAppHeaderSize > size - pos) return outOfArea();
            put32(image + 4 + 4 * index, start);
            image[pos] = typeMapping(app.get<std::string>("type", "generic"));
            const auto activity = app.get_optional<int>("activityid");
            // A missing, non-numeric or out-of-range id falls back to the default: 300 is stored
            // as 1, 255 as itself.
            image[pos + 1] = activity && *activity >= 0 && *activity <= 255
                                 ? static_cast<unsigned char>(*activity)
                                 : kDefaultActivity;
            const std::string name = app.get<std::string>("name", "");
            // The name takes bytes 3 to 31 of the app header. A shorter one is padded by the zeros
            // of the initial fill; one of 29 bytes or more fills the field with no terminating
            // zero.
            std::memcpy(image + pos + 3, name.data(), std::min(kNameSize, name.size()));
            pos += kAppHeaderSize;

            if (const auto data = app.get_child_optional("binarydata")) {
                for (const auto& byte : *data) {
                    const auto value = byte.second.get_value_optional<int>();
                    if (!value) {
                        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                     "[%s] BinaryAreaAppsConverter::convert: binarydata value "
                                     "is not a number (%s)",
                                     mName.c_str(), byte.second.data().c_str());
                        return false;
                    }
                    // One byte short of the area's end is the last one an app may take.
                    if (pos >= size - 1) return outOfArea();
                    image[pos++] = static_cast<unsigned char>(*value);
                    if (pos >= size - 1) return outOfArea();
                }
            }
            const std::uint64_t dataStart = start + kAppHeaderSize;
            // Filled in after the data loop because the sum needs the number of data bytes; an app
            // without data gets 0.
            image[start + 2] =
                lrcChkSize32Sum(image + dataStart, static_cast<unsigned int>(pos - dataStart));
            ++index;
        }
        put32(image + 4 + 4 * count, pos);
        length = static_cast<unsigned int>(pos);
        return true;
    } catch (const std::exception& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] BinaryAreaAppsConverter::convert: failed with exception: %s",
                     mName.c_str(), error.what());
        return false;
    }
}

}  // namespace Parley
