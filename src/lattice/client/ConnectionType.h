#pragma once

#include <cstdint>

namespace KDX::LT {

// How a middleware device is reached.
enum class ConnectionType : std::uint32_t {
    SerialPort = 2,
    Tcp = 3,
    Udp = 4,
    Ble = 6,
    UsbCdcSerial = 7,
    Unknown = 8,
};

}  // namespace KDX::LT
