#pragma once

#include "core/common/VellumException.h"

// A device, its answers or its memory image could not be used; the code says how.
class DeviceException : public VellumException {
public:
    explicit DeviceException(std::string message, int code = 0)
        : VellumException(std::move(message), code) {}
};
