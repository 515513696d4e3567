#pragma once

#include <cstddef>

namespace lattice {

// Intrusive singly linked lists: each element holds its next pointer at a byte offset of its
// own; a list is just its head pointer. The typed forms take the offset of that member.
class LinkedList {
public:
    // True when element is to be placed before other.
    using OrderBefore = bool (*)(const void* element, const void* other);
    // Negative: go on; 0: this is the element; positive: stop, none found.
    using Compare = int (*)(const void* element, void* context);

    static void addFirstImpl(void** head, void* element, std::size_t offset);
    static void addLastImpl(void** head, void* element, std::size_t offset);
    static void addSortedImpl(void** head, void* element, OrderBefore orderBefore,
                              std::size_t offset);
    static bool removeImpl(void** head, void* element, std::size_t offset);
    static void removeAllImpl(void** head, std::size_t offset);
    static void* findImpl(void* head, Compare compare, void* context, std::size_t offset);

    template <typename T>
    static void addFirst(T*& head, T* element, std::size_t offset) {
        Head<T> h(head);
        addFirstImpl(&h.mHead, element, offset);
    }
    template <typename T>
    static void addLast(T*& head, T* element, std::size_t offset) {
        Head<T> h(head);
        addLastImpl(&h.mHead, element, offset);
    }
    template <typename T>
    static void addSorted(T*& head, T* element, OrderBefore orderBefore, std::size_t offset) {
        Head<T> h(head);
        addSortedImpl(&h.mHead, element, orderBefore, offset);
    }
    template <typename T>
    static bool remove(T*& head, T* element, std::size_t offset) {
        Head<T> h(head);
        return removeImpl(&h.mHead, element, offset);
    }
    template <typename T>
    static void removeAll(T*& head, std::size_t offset) {
        Head<T> h(head);
        removeAllImpl(&h.mHead, offset);
    }
    template <typename T>
    static T* find(T* head, Compare compare, void* context, std::size_t offset) {
        return static_cast<T*>(findImpl(head, compare, context, offset));
    }

private:
    // Lends a typed head to the untyped operations and writes it back.
    template <typename T>
    struct Head {
        explicit Head(T*& head) : mTyped(head), mHead(head) {}
        ~Head() { mTyped = static_cast<T*>(mHead); }
        T*& mTyped;
        void* mHead;
    };
};

}  // namespace lattice
