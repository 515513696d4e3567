#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A bounded, thread-safe map from keys to byte buffers. When a new key would exceed the bound,
// the entry inserted longest ago is dropped. Reads return copies.
class BinaryCache {
public:
    explicit BinaryCache(std::size_t maxEntries) : mMaxEntries(maxEntries) {}

    // A copy of the data, or an empty vector when the key is absent.
    std::vector<std::uint8_t> get(const std::string& key) const;
    // Replaces the data of a known key in place, else inserts the key as the newest entry.
    void addOrUpdate(const std::string& key, const std::vector<std::uint8_t>& data);
    void remove(const std::string& key);
    // Newest insertion first.
    std::vector<std::string> getKeys() const;

private:
    using Entry = std::pair<std::string, std::vector<std::uint8_t>>;

    const std::size_t mMaxEntries;
    mutable std::mutex mMutex;
    std::list<Entry> mEntries;  // newest insertion first
};
