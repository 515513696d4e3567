/*
 * Threads the registered adapters into a singly linked list through their own next pointers, so
 * registering allocates nothing. Both queries find their adapter by walking from the head through
 * at, and a position therefore shifts with each registration or removal.
 */
#include "lattice/middleware/transport/CommAdapterList.h"

#include <cstring>

namespace lattice {

namespace {}  // namespace

void CommAdapterList::registerAdapter(CommAdapter& adapter) {
    adapter.setNext(mHead);
    mHead = &adapter;
}

void CommAdapterList::unregisterAdapter(CommAdapter& adapter) {
    if (mHead == &adapter) {
        mHead = adapter.getNext();
        adapter.setNext(nullptr);
        return;
    }
    for (CommAdapter* previous = mHead; previous != nullptr; previous = previous->getNext()) {
        if (previous->getNext() == &adapter) {
            previous->setNext(adapter.getNext());
            adapter.setNext(nullptr);
            return;
        }
    }
}

// Index 0 and 1 both skip the loop and give the head; index 3 follows two links. An index past the
// end gives null.
const CommAdapter* CommAdapterList::at(std::uint32_t index) const {
    const CommAdapter* adapter = mHead;
    for (std::uint32_t i = 1; adapter != nullptr && i < index; ++i) {
        adapter = adapter->getNext();
    }
    return adapter;
}

Result CommAdapterList::getAdapterName(std::uint32_t index, std::size_t size, char* buffer) const {
    const CommAdapter* adapter = at(index);
    if (adapter == nullptr || buffer == nullptr || size == 0) {
        return kNotSatisfiable;
    }
    const char* name = adapter->getName();
    std::size_t length = std::strlen(name);
    // size is at least 1 here, so size - 1 cannot wrap. With size 4, "serial" is cut to "ser" plus
    // the terminator.
    if (length > size - 1) {
        length = size - 1;
    }
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    return kOk;
}

Result CommAdapterList::probeAdapterState(std::uint32_t index,
                                          CommAdapter::AdapterState& state) const {
    const CommAdapter* adapter = at(index);
    if (adapter == nullptr) {
        return kNotSatisfiable;
    }
    state = adapter->getState();
    return kOk;
}

}  // namespace lattice
