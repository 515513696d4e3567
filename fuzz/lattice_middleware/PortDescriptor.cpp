// Port descriptors as a caller may write them: whatever the text, parsing answers an error text
// or settings, and settings written back as a descriptor read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lattice/middleware/discovery/PortDescriptor.h"
#include "lattice/middleware/discovery/SerialDevice.h"

using lattice::device_discovery::PortDescriptor;
using lattice::device_discovery::SerialDevice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    PortDescriptor parsed;
    const std::string error = PortDescriptor::parse(text, parsed);
    if (!error.empty()) return 0;
    if (parsed.port.find(',') != std::string::npos) std::abort();

    // A NUL ends the text a device is made from; the rest of the check needs a whole port.
    if (text.find('\0') != std::string::npos || parsed.port.find(' ') != std::string::npos) {
        return 0;
    }
    const SerialDevice device(parsed.port.c_str(), parsed.baudRate, parsed.dataBits, parsed.parity,
                              parsed.stopBits, parsed.flowControl);
    PortDescriptor again;
    if (!PortDescriptor::parse(device.getDevice(), again).empty() || again.port != parsed.port ||
        again.baudRate != parsed.baudRate || again.dataBits != parsed.dataBits ||
        again.parity != parsed.parity || again.stopBits != parsed.stopBits ||
        again.flowControl != parsed.flowControl) {
        std::abort();
    }
    return 0;
}
