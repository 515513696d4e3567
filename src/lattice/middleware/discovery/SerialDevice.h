#pragma once

#include <cstdint>

#include "lattice/middleware/discovery/DeviceBase.h"
#include "platform/ltport/LtPort.h"

namespace lattice::device_discovery {

// A device on a serial port, described by a port descriptor (see PortDescriptor). It has no
// serial of its own: its route learns the serial from the device.
class SerialDevice : public DeviceBase {
public:
    static constexpr const char* kType = "Serial";

    // Blanks separate fields like commas; the device text is the descriptor with every blank
    // turned into ",".
    explicit SerialDevice(const char* descriptor);
    SerialDevice(const char* port, unsigned int baudRate, LtSerialDataBits dataBits,
                 LtSerialParity parity, LtSerialStopBits stopBits, LtSerialFlowControl flowControl);

    // Null for an invalid descriptor or a port that cannot be opened.
    CommAdapter* createInterface() override;
    void freeInterface(CommAdapter* adapter) override;
};

}  // namespace lattice::device_discovery
