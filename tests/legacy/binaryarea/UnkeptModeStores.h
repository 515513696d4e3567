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

// The rows for `store` (an area of `areaSize` bytes the converters wrote) whose first mode is
// named `name`: the watch refusing reads, a header that announces no body, an area of zeros,
// records under a tag the reader does not know, the name with bytes after the zero that ends it.
inline std::vector<UnkeptModeStore> unkeptModeStores(const std::vector<std::uint8_t>& store,
                                                     std::size_t areaSize,
                                                     const std::string& name) {
    const auto changed = [&store](std::size_t at, std::vector<std::uint8_t> bytes) {
        std::vector<std::uint8_t> held = store;
        std::copy(bytes.begin(), bytes.end(), held.begin() + static_cast<long>(at));
        return held;
    };
    const auto named = std::search(store.begin(), store.end(), name.begin(), name.end());
    const auto after = static_cast<std::size_t>(named - store.begin()) + name.size() + 1;
    return {
        {"reads refused", store, true, DEVICE_RESULT_ERROR},
        {"a header of no body", changed(2, {0, 0}), false, DEVICE_RESULT_NOT_VALID_DATA},
        {"a zeroed area", std::vector<std::uint8_t>(areaSize, 0), false,
         DEVICE_RESULT_NOT_VALID_DATA},
        {"records the reader does not take", changed(4, {0xEE, 0xEE}), false,
         DEVICE_RESULT_NOT_VALID_DATA},
        {"a name with bytes after its end", changed(after, {'x'}), false,
         DEVICE_RESULT_NOT_VALID_DATA},
    };
}

}  // namespace binaryareatest
