#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/hid/HidTransport.h"

namespace platform {

// The system's HID devices through hidapi's hidraw back end; the bus location of each
// device comes from udev.
class HidapiTransport : public HidTransport {
public:
    // Throws std::runtime_error when hidapi cannot be initialised.
    HidapiTransport();
    ~HidapiTransport() override;

    std::vector<HidDeviceInfo> enumerate() override;
    std::unique_ptr<HidDevice> open(const std::string& path) override;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace platform
