#pragma once

// Internal to the JSON value type: lets the parser build the numbers and strings of one
// container together, in one shared allocation, instead of one allocation per value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/common/Json.h"

namespace ltjson {

struct PendingScalar {
    enum Kind : uint8_t { kInt, kUInt, kDouble, kString, kDropped };

    Kind kind = kInt;
    union {
        int64_t i;
        uint64_t u;
        double d;
    } number{0};
    std::string text;
    // Position of the value's slot in the container being built.
    size_t index = 0;
};

// A handle holding no value yet, to be filled by buildScalars.
Json emptyHandle() noexcept;

// Containers whose printed size the parser has already summed up.
Json makeArray(Json::array&& items, size_t sizeHint);
Json makeObject(Json::object&& members, size_t sizeHint);

// Builds the values of records[0, count) and stores each into its slot of targets.
void buildScalars(PendingScalar* records, size_t count, Json* targets);
void buildScalars(PendingScalar* records, size_t count, std::pair<std::string, Json>* targets);

}  // namespace ltjson
