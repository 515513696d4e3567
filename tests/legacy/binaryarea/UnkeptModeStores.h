#pragma once

// Custom-mode areas a JSON save cannot build on, for the drivers' tests: each is answered with
// the failure of its read, or as data that does not read whole, and nothing is written.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "legacy/device/base/DeviceResult.h"

namespace binaryareatest {

struct UnkeptModeStore {
    const char* what;
    std::vector<std::uint8_t> held;  // the area from its start
    bool readsRefused;               // the watch refuses every raw read
    DeviceResult result;             // what the save answers
};

// The rows for `store` (an area of `areaSize` bytes the converters wrote): the watch refusing
// reads, a header that announces no body, an area of zeros, records under a tag the reader does
// not know. (Bytes after the zero that ends a name are kept now: such a store goes back whole.)
inline std::vector<UnkeptModeStore> unkeptModeStores(const std::vector<std::uint8_t>& store,
                                                     std::size_t areaSize) {
    const auto changed = [&store](std::size_t at, std::vector<std::uint8_t> bytes) {
        std::vector<std::uint8_t> held = store;
        std::copy(bytes.begin(), bytes.end(), held.begin() + static_cast<long>(at));
        return held;
    };
    return {
        {"reads refused", store, true, DEVICE_RESULT_ERROR},
        {"a header of no body", changed(2, {0, 0}), false, DEVICE_RESULT_NOT_VALID_DATA},
        {"a zeroed area", std::vector<std::uint8_t>(areaSize, 0), false,
         DEVICE_RESULT_NOT_VALID_DATA},
        {"records the reader does not take", changed(4, {0xEE, 0xEE}), false,
         DEVICE_RESULT_NOT_VALID_DATA},
    };
}

}  // namespace binaryareatest
