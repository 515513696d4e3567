#pragma once

#include "core/common/VellumException.h"

// An error the current operation cannot recover from; the device manager throws it with code 0.
class FatalError : public VellumException {
public:
    explicit FatalError(std::string message, int code = 0)
        : VellumException(std::move(message), code) {}
};
