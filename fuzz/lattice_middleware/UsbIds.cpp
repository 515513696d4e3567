// USB ids as udev's attributes and the vendor id setting give them: whatever the text, the
// parsers answer true or false, and an id they take reads back the same when written out again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lattice/middleware/discovery/UsbCdcEnumerator.h"
#include "platform/usb/UsbSerialWatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using lattice::device_discovery::UsbCdcEnumerator;
    std::uint16_t id = 0;
    if (UsbCdcEnumerator::parseVendorId(text, id)) {
        std::uint16_t again = 0;
        if (!UsbCdcEnumerator::parseVendorId(std::to_string(id), again) || again != id) {
            std::abort();
        }
    }
    if (platform::UsbSerialWatcher::parseId(text.c_str(), id)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", id);
        std::uint16_t again = 0;
        if (!platform::UsbSerialWatcher::parseId(hex, again) || again != id) std::abort();
    }
    return 0;
}
