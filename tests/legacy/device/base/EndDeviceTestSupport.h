#pragma once

#include <memory>
#include <string>

#include "legacy/device/base/EndDevice.h"

namespace devicetest {

// The least concrete end device: it reports what the test sets and keeps every default.
class PlainDevice : public EndDevice {
public:
    using EndDevice::EndDevice;

    bool queryDevice() override { return true; }
    std::string getName() override { return name; }
    std::string getSerialNumber() override { return serial; }
    std::string getClassName() override { return className; }
    std::string getDeviceFamily() override { return "plain"; }

    std::string name = "Q26";
    std::string serial = "SN0001";
    std::string className = "PlainDevice";
};

}  // namespace devicetest
