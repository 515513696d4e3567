#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ltclient {

// Chooses the parameters of the next request of a stream GET.
struct StreamCallback {
    // Bytes the caller's buffer held before the request plus the bytes received so far
    // (modulo 2^32).
    using Input = std::uint32_t;
    // The JSON text of the next request's parameters, in the form of a request body.
    using Output = std::string;
    using Function = std::function<Output(Input)>;
};

}  // namespace ltclient
