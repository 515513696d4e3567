/*
 * Walks and relinks intrusive lists through untyped pointers, using the byte offset of the next
 * pointer within each element. The lists allocate and free nothing, so elements stay the caller's
 * and must outlive their membership. Removal resets an element's next pointer to null, which
 * leaves it ready for addLastImpl() again.
 */
#include "lattice/middleware/base/LinkedList.h"

#include <cstring>

namespace lattice {

namespace {

// Copying the pointer's bytes avoids accessing a typed next member through an unrelated pointer
// type.
void* nextOf(const void* element, std::size_t offset) {
    void* next;
    std::memcpy(&next, static_cast<const char*>(element) + offset, sizeof next);
    return next;
}

void setNext(void* element, std::size_t offset, void* next) {
    std::memcpy(static_cast<char*>(element) + offset, &next, sizeof next);
}

}  // namespace

void LinkedList::addFirstImpl(void** head, void* element, std::size_t offset) {
    setNext(element, offset, *head);
    *head = element;
}

// The element's own next pointer is not written, so it must already be null; otherwise the list
// would run on into whatever it points to. Finding the end takes a walk over the whole list.
void LinkedList::addLastImpl(void** head, void* element, std::size_t offset) {
    if (*head == nullptr) {
        *head = element;
        return;
    }
    void* last = *head;
    for (void* next = nextOf(last, offset); next != nullptr; next = nextOf(last, offset)) {
        last = next;
    }
    setNext(last, offset, element);
}

void LinkedList::addSortedImpl(void** head, void* element, OrderBefore orderBefore,
                               std::size_t offset) {
    void* previous = nullptr;
    void* current = *head;
    // Passes elements that compare equal, so equals keep their insertion order: with a less-than
    // test, adding 3 to 1, 3, 5 places it between the old 3 and the 5.
    while (current != nullptr && !orderBefore(element, current)) {
        previous = current;
        current = nextOf(current, offset);
    }
    setNext(element, offset, current);
    if (previous == nullptr) {
        *head = element;
    } else {
        setNext(previous, offset, element);
    }
}

bool LinkedList::removeImpl(void** head, void* element, std::size_t offset) {
    if (*head == element && element != nullptr) {
        *head = nextOf(element, offset);
        setNext(element, offset, nullptr);
        return true;
    }
    for (void* current = *head; current != nullptr;) {
        void* next = nextOf(current, offset);
        // The predecessor must take over the element's successor before the element's next pointer
        // is cleared. A null element matches nothing.
        if (next == element && element != nullptr) {
            setNext(current, offset, nextOf(element, offset));
            setNext(element, offset, nullptr);
            return true;
        }
        current = next;
    }
    return false;
}

void LinkedList::removeAllImpl(void** head, std::size_t offset) {
    for (void* current = *head; current != nullptr;) {
        void* next = nextOf(current, offset);
        setNext(current, offset, nullptr);
        current = next;
    }
    *head = nullptr;
}

void* LinkedList::findImpl(void* head, Compare compare, void* context, std::size_t offset) {
    for (void* current = head; current != nullptr; current = nextOf(current, offset)) {
        const int answer = compare(current, context);
        if (answer == 0) {
            return current;
        }
        // Lets a search of a sorted list stop once it has passed the place where the element would
        // be.
        if (answer > 0) {
            break;
        }
    }
    return nullptr;
}

}  // namespace lattice
