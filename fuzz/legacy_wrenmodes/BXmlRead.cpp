// Custom-mode images from a watch through the BXml reader. The first byte picks the model
// ("Wren", "SkyCuff" or another, bits 0-1) and the UTF-8 flag (bit 2); the rest is the image,
// read with its exact size so that any read at or past the size is a finding.
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kModels[] = {"Wren", "SkyCuff", "Moa", "Kestrel"};
    // Read only after construction: built once to keep the runs fast.
    static const Parley::Wren::BXmlTagMapping tags;
    static const Parley::Wren::BXmlIdMapping ids;
    const Parley::Wren::BXmlConverter converter{(data[0] & 4) != 0, kModels[data[0] & 3], &tags,
                                                &ids};
    const std::vector<std::uint8_t> image(data + 1, data + size);
    boost::property_tree::ptree tree;
    const auto length = static_cast<std::uint32_t>(image.size());
    const std::uint32_t consumed = converter.convertBinaryToTree(image.data(), tree, length);
    if (consumed > length) std::abort();
    return 0;
}
