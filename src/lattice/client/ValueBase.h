#pragma once

#include "lattice/middleware/value/Value.h"

namespace ltclient {

// Owns the data of one request value for as long as the request lives, and hands out
// middleware views of it (lattice::Value never owns what it points at).
class ValueBase {
public:
    virtual ~ValueBase() = default;
    // A view of the held data (type tag, flags 3, pointer).
    virtual lattice::Value getValue() const = 0;
    // Takes a copy of what other holds; meant for a wrapper that holds nothing yet.
    virtual void copy(const ValueBase& other) = 0;

protected:
    ValueBase() = default;
    ValueBase(const ValueBase&) = default;
    ValueBase& operator=(const ValueBase&) = default;
};

}  // namespace ltclient
