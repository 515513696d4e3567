#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>

#include "legacy/device/base/DeviceResult.h"

class EndDevice;

namespace Util {

// Reads the device's settings into `settings`, with the device's identity under "device".
DeviceResult saveSettings(const std::shared_ptr<EndDevice>& device,
                          boost::property_tree::ptree& settings);

// One KFL node of a watch as "<kfl><name>...</name></kfl>"; empty when the device takes no
// KFL, the exchange fails or the reply lacks the node.
std::string getSettingsNode(const std::shared_ptr<EndDevice>& device, const std::string& name);
// The same, with the exchange's result: a failed exchange leaves `text` empty.
DeviceResult getSettingsNode(const std::shared_ptr<EndDevice>& device, const std::string& name,
                             std::string& text);

// Writes the settings tree (when it has any) and the two KFL texts (those not empty) back.
// Every step is tried; false when one of them failed.
bool restoreSettings(const std::shared_ptr<EndDevice>& device,
                     const boost::property_tree::ptree& settings, const std::string& timelinePart,
                     const std::string& deviceHistory);

// Writes a saved settings tree back as the device's own, its binary-data-area table first
// fitted to the areas the watch has now: areas gone or resized are dropped, moved ones follow.
DeviceResult restoreBinaryAreas(const std::shared_ptr<EndDevice>& device,
                                boost::property_tree::ptree& settings);

}  // namespace Util
