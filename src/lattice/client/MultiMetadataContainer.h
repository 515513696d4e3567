#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattice/client/MetadataContainer.h"

namespace lattice {
class Value;
}

namespace ltclient {

// The metadata containers of all devices by key (the device serial), and their cache files
// "mdcache_" + serial in the client's directory. Cache failures are never reported: without a
// usable file the metadata is fetched from the device again.
template <typename Key>
class MultiMetadataContainer {
public:
    // An empty directory names the files relative to the working directory.
    MultiMetadataContainer(const std::string& directory, const std::string& version);

    void add(const Key& key, const std::string& hash);
    // Throws std::out_of_range for an unknown key.
    std::shared_ptr<MetadataContainer> get(const Key& key) const;
    bool contains(const Key& key) const;
    void remove(const Key& key);

    // Replaces the key's container by the one its cache file holds, or leaves none.
    void load(const Key& key, const std::string& hash);
    // Writes the key's container to its cache file when it changed.
    void save(const Key& key);
    // One chunk of streamed metadata (a byte list value) into the key's container.
    bool deserialize(const Key& key, const lattice::Value& value);

    std::string getFilePath(const Key& key) const;
    // The whole file; empty when it cannot be read.
    static std::vector<std::uint8_t> loadFileContents(const std::string& path);

private:
    std::string mPrefix;
    bool mCacheEnabled;
    std::string mVersion;
    mutable std::recursive_mutex mMutex;
    std::map<Key, std::shared_ptr<MetadataContainer>> mContainers;
};

extern template class MultiMetadataContainer<std::string>;

}  // namespace ltclient
