#pragma once

#include "legacy/parley/base/PortHost.h"
#include "legacy/parley/ports/SerialPort.h"

#include <functional>
#include <string>
#include <vector>

namespace Parley {

// Finds the USB serial adapters and makes serial ports of them. Every adapter carries the one
// description that the catalogue's serial rules match.
class SerialPortHost : public PortHost {
public:
    static constexpr const char* kDescription = "Kelvor USB Serial Port";
    // The device paths of the adapters present now, in the order the system finds them.
    using Lister = std::function<std::vector<std::string>()>;

    // An empty lister lists the system's USB serial adapters; tests list pseudo-terminals.
    explicit SerialPortHost(Lister lister = Lister(),
                            SerialPort::Timing timing = SerialPort::Timing());

    // Appends one description per adapter, the last found first.
    void getAvailablePorts(PortInfoArray& ports) override;
    // A port for a serial description; none for any other kind.
    std::shared_ptr<IPort> createPort(const PortInfo* info) override;
    void deletePort(std::shared_ptr<IPort> port) override;

private:
    Lister mLister;
    SerialPort::Timing mTiming;
};

}  // namespace Parley
