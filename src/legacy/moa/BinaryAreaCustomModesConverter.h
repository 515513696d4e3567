#pragma once

#include <string>

#include "legacy/moa/BinaryAreaConverter.h"

class NspEndDevice;

namespace Parley {

// The CustomModes area image: the watch's BXml custom-mode image, built by the custom-mode
// converter from the tree's custom and sport modes for the device's model and version.
class BinaryAreaCustomModesConverter : public BinaryAreaConverter {
public:
    using BinaryAreaConverter::BinaryAreaConverter;

    bool convert(const boost::property_tree::ptree& tree,
                 boost::scoped_array<unsigned char>& buffer, unsigned int& length) override;
    std::string getAreaName() const override { return "CustomModes"; }

    // Not owned; the converter reads the device's options and model through it.
    void setDevice(NspEndDevice* device) { mDevice = device; }

private:
    NspEndDevice* mDevice = nullptr;
};

}  // namespace Parley
