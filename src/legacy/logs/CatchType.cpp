/*
 * Turns a catch type into text, one case per enumerator, so a new enumerator prints nothing until
 * it gets a case here.
 */
#include "legacy/logs/CatchType.h"

namespace Parley {
namespace Wren {

std::ostream& operator<<(std::ostream& out, CatchType type) {
    switch (type) {
        case BigGame:
            return out << "BigGame";
        case SmallGame:
            return out << "SmallGame";
        case Bird:
            return out << "Bird";
        case Fish:
            return out << "Fish";
    }
    return out;
}

}  // namespace Wren
}  // namespace Parley
