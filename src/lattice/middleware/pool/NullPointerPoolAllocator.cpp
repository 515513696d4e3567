/*
 * Keeps no bookkeeping of its own: the first word of each element tells whether it is taken, so
 * allocation is a linear scan for a zero word. Until the caller stores its value, a second
 * allocation finds the same index.
 */
#include "lattice/middleware/pool/NullPointerPoolAllocator.h"

#include <cstring>

namespace lattice {

namespace {

std::uintptr_t firstWord(const void* element) {
    std::uintptr_t word;
    std::memcpy(&word, element, sizeof word);
    return word;
}

}  // namespace

std::uint16_t NullPointerPoolAllocator::allocate(Pool& pool, std::uint32_t) {
    for (std::uint16_t i = 0; i < pool.getCapacity(); ++i) {
        if (firstWord(pool.getElement(i)) == 0) {
            return i;
        }
    }
    return Pool::kNoIndex;
}

void NullPointerPoolAllocator::deallocate(Pool& pool, std::uint16_t index) {
    if (void* element = pool.getElement(index)) {
        std::memset(element, 0, sizeof(std::uintptr_t));
    }
}

bool NullPointerPoolAllocator::isAllocated(const Pool& pool, std::uint16_t index) const {
    const void* element = pool.getElement(index);
    return element != nullptr && firstWord(element) != 0;
}

// Nothing to enlarge; new elements count as free if their construction leaves the first word zero.
bool NullPointerPoolAllocator::grow(Pool&, std::uint16_t, std::uint16_t) { return true; }

}  // namespace lattice
