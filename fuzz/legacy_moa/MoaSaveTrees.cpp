// The service trees that the Moa settings save turns into area images, from XML text: the
// first two bytes give the area size, the third picks the watch model, the rest is the tree.
// Its first element is read as an apps list, a waypoint list and an area table. Whatever the
// tree, the converters answer, the images stay inside their areas, and what they report
// agrees with the bytes they wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "core/common/DebugLog.h"
#include "legacy/moa/BinaryAreaAppsConverter.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/parley/frames/Checksum.h"

namespace {

using boost::property_tree::ptree;

void check(bool condition) {
    if (!condition) std::abort();
}

std::uint32_t get32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void apps(const ptree& list, unsigned int size) {
    Parley::BinaryAreaAppsConverter converter(size, "fuzz");
    converter.init();
    // Exactly the area, so ASan sees any write past it.
    boost::scoped_array<unsigned char> buffer(new unsigned char[size == 0 ? 1 : size]);
    unsigned int length = 0;
    if (!converter.convert(list, buffer, length)) return;
    const unsigned char* image = buffer.get();
    check(length <= size);
    const std::uint64_t count = list.size();
    check((image[0] | image[1] << 8) == static_cast<int>(count & 0xFFFF));
    check(image[2] == (image[0] ^ image[1] ^ 2));
    check(get32(image + 4 + 4 * count) == length);
    // Each app: a 32-byte header, then data up to the next app, with the data's check byte.
    std::uint64_t start = 4 * count + 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t offset = get32(image + 4 + 4 * i);
        const std::uint32_t next = get32(image + 8 + 4 * i);
        check(offset == start);
        check(next >= offset + 32 && next <= length);
        check(image[offset + 2] == Parley::BinaryAreaConverter::lrcChkSize32Sum(
                                       image + offset + 32, next - offset - 32));
        start = next;
    }
    check(start == length);
}

void waypoints(const ptree& list, const std::string& model) {
    boost::scoped_array<unsigned char> image;
    unsigned long length = 0;
    if (!MoaDevice::waypointsTreeToBinArray(list, image, length, model, "2.4.12")) return;
    check(length == 16384);
    const unsigned char* bytes = image.get();
    const bool altitude = (bytes[0] | bytes[1] << 8) == 822;
    const unsigned count = bytes[2] | bytes[3] << 8;
    const unsigned covered = count * (altitude ? 54 : 52);
    check(32 + covered <= 16384);
    check((bytes[4] | bytes[5] << 8) == Parley::crc16(0xFFFF, bytes + 32, covered));
}

void table(const ptree& areas) {
    ptree tree;
    tree.put_child("kfl.BinaryDataAreas", areas);
    Parley::BinaryAreaAppsConverter converter(tree, "fuzz");
    converter.getAreaStoreSize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size < 3) return 0;
    const unsigned int areaSize = data[0] | data[1] << 8;
    const std::string model = data[2] & 1 ? "Egret" : "Moa";
    std::istringstream text(std::string(reinterpret_cast<const char*>(data + 3), size - 3));
    ptree tree;
    try {
        boost::property_tree::read_xml(text, tree);
    } catch (const std::exception&) {
        return 0;
    }
    for (const auto& top : tree) {
        apps(top.second, areaSize);
        waypoints(top.second, model);
        table(top.second);
    }
    return 0;
}
