/*
 * Hands out one mutex per serial from a map whose entries count their holders and waiters. A
 * caller is counted in before it touches the mutex and counted out after it is done, and the last
 * one out erases the entry. mMapLock is not kept while waiting for a serial, so other serials go
 * on.
 */
#include "resources/data/SerialLocks.h"

#include <utility>

namespace KDX {

SerialLocks::Hold::Hold(Hold&& other) noexcept
    : mOwner(std::exchange(other.mOwner, nullptr)), mEntry(other.mEntry) {}

SerialLocks::Hold& SerialLocks::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        mOwner = std::exchange(other.mOwner, nullptr);
        mEntry = other.mEntry;
    }
    return *this;
}

SerialLocks::Hold::~Hold() { release(); }

void SerialLocks::Hold::release() {
    if (auto* owner = std::exchange(mOwner, nullptr)) {
        // The unlock must precede drop, which may erase the entry: destroying a locked mutex is
        // undefined.
        mEntry->second.mMutex.unlock();
        owner->drop(mEntry);
    }
}

// Map nodes keep their place while others are added or erased, so an entry with users stays
// valid outside the map lock.
SerialLocks::Entries::iterator SerialLocks::acquire(const std::string& serial) {
    std::lock_guard<std::mutex> guard(mMapLock);
    auto entry = mEntries.try_emplace(serial).first;
    ++entry->second.mUsers;
    return entry;
}

void SerialLocks::drop(Entries::iterator entry) {
    std::lock_guard<std::mutex> guard(mMapLock);
    if (--entry->second.mUsers == 0) {
        mEntries.erase(entry);
    }
}

SerialLocks::Hold SerialLocks::lock(const std::string& serial) {
    auto entry = acquire(serial);
    entry->second.mMutex.lock();
    return Hold(this, entry);
}

SerialLocks::Hold SerialLocks::tryLock(const std::string& serial) {
    auto entry = acquire(serial);
    if (!entry->second.mMutex.try_lock()) {
        drop(entry);
        return Hold();
    }
    return Hold(this, entry);
}

std::size_t SerialLocks::size() const {
    std::lock_guard<std::mutex> guard(mMapLock);
    return mEntries.size();
}

}  // namespace KDX
