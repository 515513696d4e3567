#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "core/common/Json.h"
#include "legacy/binaryarea/CustomModeModels.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"

// A custom-mode store as the converters write it and the watch's reader reads it.
namespace binaryareatest {

using Bytes = std::vector<unsigned char>;

constexpr unsigned long kArea = 10240;

// The store the converter writes for the model from `input`, over the store as read if any.
inline Bytes build(const std::string& model, const ltjson::Json& input, const Bytes& asRead = {}) {
    Bytes image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    EXPECT_TRUE(
        Vellum::CustomModesAreaConverter::createBinary(model, input, kArea, image, blocks, asRead));
    return image;
}

// The store's records as the reader gives them.
inline boost::property_tree::ptree treeOf(const std::string& model, const Bytes& image) {
    const Parley::Wren::BXmlTagMapping tags;
    const Parley::Wren::BXmlIdMapping values;
    const Parley::Wren::BXmlConverter converter{Vellum::isUtf8Model(model), model, &tags, &values};
    boost::property_tree::ptree tree;
    EXPECT_NE(0u, converter.convertBinaryToTree(image.data(), tree,
                                                static_cast<std::uint32_t>(image.size())));
    return tree;
}

// The records written back as a store, in an erased area.
inline Bytes imageOf(const std::string& model, const boost::property_tree::ptree& tree) {
    const Parley::Wren::BXmlTagMapping tags;
    const Parley::Wren::BXmlIdMapping values;
    const Parley::Wren::BXmlConverter converter{Vellum::isUtf8Model(model), "", &tags, &values};
    Bytes image(kArea, 0xFF);
    EXPECT_LT(converter.convertTreeToBinary(tree, image.data(), kArea), kArea);
    return image;
}

}  // namespace binaryareatest
