// The header of a KOF image file as the transfer resource reads it: format, descriptor and
// package id. The first byte tells how many of the following bytes form the file URI; the
// rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "resources/firmware/FirmwareTransfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t uriLength = std::min<std::size_t>(data[0], size - 1);
    const std::string uri(reinterpret_cast<const char*>(data + 1), uriLength);
    const std::vector<std::uint8_t> image(data + 1 + uriLength, data + size);
    const std::uint8_t format = KDX::FirmwareTransfer::getKOFFormat(image);
    const std::string descriptor = KDX::FirmwareTransfer::getDescriptor(uri, image);
    const std::uint32_t packageId = KDX::FirmwareTransfer::getPackageId(uri, image);
    return static_cast<int>(format + descriptor.size() + (packageId & 1)) >= 0 ? 0 : 0;
}
