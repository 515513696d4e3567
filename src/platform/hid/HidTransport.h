#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/hid/HidDevice.h"
#include "platform/hid/HidDeviceInfo.h"

namespace platform {

// Finds and opens HID devices. The process uses one transport, the system's HID devices
// unless another one is installed (tests install a TestHidTransport before anything asks).
class HidTransport {
public:
    virtual ~HidTransport() = default;

    // Every HID interface connected now.
    virtual std::vector<HidDeviceInfo> enumerate() = 0;

    // Opens the interface that the enumeration listed under path; null when it cannot be
    // opened (gone, or no access).
    virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;

    // The installed transport, or the system's one when none is installed. Safe from any
    // thread.
    static std::shared_ptr<HidTransport> current();
    // Installs transport for every later current(); null goes back to the system's one.
    // Devices opened before stay with the transport that opened them.
    static void install(std::shared_ptr<HidTransport> transport);

protected:
    HidTransport() = default;
    HidTransport(const HidTransport&) = delete;
    HidTransport& operator=(const HidTransport&) = delete;
};

}  // namespace platform
