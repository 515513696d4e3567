#pragma once

#include <cstdint>

#include "lattice/middleware/units/Quantity.h"

namespace unit {

// Quantity and unit of a scalar data type; stored in metadata as a little-endian u16 with the
// quantity in the low byte.
struct Info {
    uint8_t quantity;
    uint8_t unit;
};

inline bool operator==(Info left, Info right) {
    return left.quantity == right.quantity && left.unit == right.unit;
}
inline bool operator!=(Info left, Info right) { return !(left == right); }

constexpr Info kDefaultInfo{quantity::NUMERIC, quantity::numeric::SCALAR};

// Symbol and long name of one unit.
struct Symbol {
    const char* symbol;
    const char* longName;
};

// Per-quantity operations; instantiated for every quantity::Id.
template <quantity::Id Q>
float convert(uint8_t from, uint8_t to, float value);
template <quantity::Id Q>
bool tryConvert(uint8_t from, uint8_t to, float value, float& out);
template <quantity::Id Q>
bool toSymbol(uint8_t unit, const char*& out);
template <quantity::Id Q>
bool parseSymbol(const char* text, Info& out);
template <quantity::Id Q>
const char* toString(uint8_t unit);

bool tryConvert(Info from, Info to, float value, float& out);
bool toSymbol(Info info, const char*& out);
bool parseSymbol(const char* text, Info& out);
const char* toString(Info info);

// Table-driven building blocks of the per-quantity operations. A factor is the size of a unit
// in the quantity's first unit.
float convert(const float* factors, uint8_t count, uint8_t from, uint8_t to, float value,
              bool inverse);
inline bool isConversionNeeded(uint8_t count, uint8_t from, uint8_t to) {
    return from != to && from < count && to < count;
}
inline bool isConversionValid(uint8_t count, uint8_t from, uint8_t to) {
    return from < count && to < count;
}
bool toSymbol(uint8_t unit, const Symbol* symbols, uint8_t count, const char*& out);
bool parseSymbol(uint8_t quantityId, const Symbol* symbols, uint8_t count, const char* text,
                 Info& out);

}  // namespace unit
