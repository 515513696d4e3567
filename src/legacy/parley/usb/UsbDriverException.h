#pragma once

#include "legacy/parley/base/ParleyException.h"

namespace Parley {

// Raised by USB drivers when a device cannot be driven.
class UsbDriverException : public ParleyException {
public:
    UsbDriverException() : ParleyException("usb driver exception", 0) {}
};

}  // namespace Parley
