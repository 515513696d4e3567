/*
 * Keeps byte buffers under string keys in a linked list that is searched from the front. New keys
 * enter at the front and surplus ones leave at the back, while reads and updates move nothing, so
 * eviction goes by age and not by use. Every method holds the one mutex for its whole run, its log
 * call included.
 */
#include "core/common/BinaryCache.h"

#include <algorithm>

#include "core/common/DebugLog.h"

std::vector<std::uint8_t> BinaryCache::get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Entry& entry : mEntries) {
        if (entry.first == key) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "BinaryCache::get: Found entry %s from cache (size: %lu)", key.c_str(),
                         static_cast<unsigned long>(entry.second.size()));
            return entry.second;
        }
    }
    return {};
}

void BinaryCache::addOrUpdate(const std::string& key, const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (Entry& entry : mEntries) {
        if (entry.first == key) {
            // Skips the copy when the argument is the stored buffer itself.
            if (&entry.second != &data) {
                entry.second = data;
            }
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "BinaryCache: Updated cached entry %s (size: %lu)", key.c_str(),
                         static_cast<unsigned long>(entry.second.size()));
            return;
        }
    }
    // The loop found no such key, so keys stay unique, which get relies on by stopping at its
    // first match.
    mEntries.emplace_front(key, data);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "BinaryCache: Cached new entry %s (size: %lu)", key.c_str(),
                 static_cast<unsigned long>(data.size()));
    // Trimming follows the insertion, so with a bound of 0 the new entry is dropped at once.
    while (mEntries.size() > mMaxEntries) {
        mEntries.pop_back();
    }
}

void BinaryCache::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.remove_if([&key](const Entry& entry) { return entry.first == key; });
}

std::vector<std::string> BinaryCache::getKeys() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> keys;
    keys.reserve(mEntries.size());
    for (const Entry& entry : mEntries) {
        keys.push_back(entry.first);
    }
    return keys;
}
