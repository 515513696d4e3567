/*
 * Limits the count a filler may set to the room its instance supplied, which is zero for Empty.
 */
#include "lattice/middleware/value/ParameterList.h"

namespace lattice {

const ParameterList ParameterList::Empty;

ParameterList::~ParameterList() = default;

bool ParameterList::setCount(uint64_t count) {
    if (count > mCapacity) {
        return false;
    }
    mCount = count;
    return true;
}

}  // namespace lattice
