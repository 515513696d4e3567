#pragma once

#include "legacy/parley/usb/HidReportDriver.h"

#include <memory>

namespace Parley {

// The driver of most watches (catalogue name "WrenDriver"); USB frames travel above it.
class WrenDriver : public HidReportDriver {
public:
    static constexpr const char* kName = "WrenDriver";

    WrenDriver(const UsbPortInfo& info, UsbPortHost* host) : HidReportDriver(info, host, kName) {}
    ~WrenDriver() override;

    static std::shared_ptr<UsbDriver> create(const UsbPortInfo& info, UsbPortHost* host);

    // Forgets every byte received and not yet read.
    void flushRead() override { emptyBuffer(); }
};

}  // namespace Parley
