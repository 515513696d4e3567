/*
 * Turns the device paths from a lister into port descriptions, and a serial description into a
 * SerialPort that gets the host's timing. The port is returned unopened; opening it is left to the
 * caller.
 */
#include "legacy/parley/ports/SerialPortHost.h"

#include "legacy/parley/ports/SerialPortInfo.h"
#include "platform/usb/UsbSerialAdapters.h"

namespace Parley {

SerialPortHost::SerialPortHost(Lister lister, SerialPort::Timing timing)
    : PortHost(PORT_TYPE_SERIAL), mLister(std::move(lister)), mTiming(std::move(timing)) {
    if (!mLister) mLister = &platform::UsbSerialAdapters::list;
}

void SerialPortHost::getAvailablePorts(PortInfoArray& ports) {
    const std::vector<std::string> paths = mLister();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it)
        ports.push_back(std::make_shared<SerialPortInfo>(*it, kDescription));
}

std::shared_ptr<IPort> SerialPortHost::createPort(const PortInfo* info) {
    const auto* serial = dynamic_cast<const SerialPortInfo*>(info);
    if (!serial) return nullptr;
    return std::make_shared<SerialPort>(serial, mTiming);
}

// Closing ends the read thread at once, even if other shared pointers keep the port object alive
// for longer.
void SerialPortHost::deletePort(std::shared_ptr<IPort> port) {
    if (port) port->close();
}

}  // namespace Parley
