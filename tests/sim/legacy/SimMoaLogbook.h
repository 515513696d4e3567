#pragma once

#include "SimFraming.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace legacysim {

// The logbook of a third-generation watch: its entries with their log-memory segments and
// synced flags. A path query (18/0) for kfl.DeviceLogBook gets the logbook encoded by our
// KBEM codec over the watch's descriptors; a path set (18/1) of an entry's Time and
// IsRvkSynced changes that entry's flag. Values left empty are left out of the answer.
class SimMoaLogbook {
public:
    struct Entry {
        std::string time;
        std::optional<bool> synced;
        std::optional<std::int64_t> start1, end1, start2, end2;
    };

    // Count is the number of entries and UnsyncedRvkLogCount that of entries synced false,
    // unless set; no entries give a summary without Entries.
    void setEntries(std::vector<Entry> entries);
    void setUnsyncedCount(std::optional<int> count);
    std::vector<Entry> entries() const;
    bool active() const;

    // False when the request is not the logbook's (or no logbook is set).
    bool pathGet(const NspMessage& request, const Bytes& descriptors, std::size_t portion,
                 std::vector<NspMessage>& answers);
    // Takes every path set while a logbook is set; an entry's flag changes once the last
    // packet of the value has come.
    bool pathSet(const NspMessage& request, const Bytes& descriptors,
                 std::vector<NspMessage>& answers);

private:
    Bytes encoded(const Bytes& descriptors) const;

    mutable std::mutex mMutex;
    bool mActive = false;
    std::vector<Entry> mEntries;
    std::optional<int> mUnsyncedCount;
    Bytes mPendingSet;
};

}  // namespace legacysim
