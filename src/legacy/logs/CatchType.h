#pragma once

#include <cstdint>
#include <ostream>

namespace Parley {
namespace Wren {

// What a catch mark of a hunting or fishing exercise caught; stored as a 32-bit value.
enum CatchType : std::int32_t {
    BigGame = 0,
    SmallGame = 1,
    Bird = 2,
    Fish = 3,
};

// The type's name; nothing for a value outside the enumeration.
std::ostream& operator<<(std::ostream& out, CatchType type);

}  // namespace Wren
}  // namespace Parley
