#pragma once

#include "core/common/VellumException.h"

namespace Parley {

// The exception of the device communication library.
class ParleyException : public VellumException {
public:
    using VellumException::VellumException;
};

}  // namespace Parley
