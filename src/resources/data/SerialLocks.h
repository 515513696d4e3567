#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace KDX {

// One mutex per device serial, for the requests of one resource node that must not overlap
// on the same device. Entries exist only while someone holds or waits for them, so serials
// from outside never make the map grow.
class SerialLocks {
    struct Entry {
        std::mutex mMutex;
        unsigned mUsers = 0;
    };
    using Entries = std::map<std::string, Entry>;

public:
    // A held lock on one serial, released when destroyed; movable. From tryLock it may be
    // empty (false), when another held the serial.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        explicit operator bool() const { return mOwner != nullptr; }
        void release();

    private:
        friend class SerialLocks;
        Hold(SerialLocks* owner, Entries::iterator entry) : mOwner(owner), mEntry(entry) {}

        SerialLocks* mOwner = nullptr;
        Entries::iterator mEntry;
    };

    SerialLocks() = default;
    SerialLocks(const SerialLocks&) = delete;
    SerialLocks& operator=(const SerialLocks&) = delete;

    // Waits until the serial is free and holds it.
    Hold lock(const std::string& serial);
    // Holds the serial when it is free; an empty hold when another holds it.
    Hold tryLock(const std::string& serial);

    // Serials held or waited for.
    std::size_t size() const;

private:
    Entries::iterator acquire(const std::string& serial);
    void drop(Entries::iterator entry);

    mutable std::mutex mMapLock;
    Entries mEntries;
};

}  // namespace KDX
