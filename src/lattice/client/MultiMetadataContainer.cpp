/*
 * Keeps one metadata container per device key in memory and mirrors it to a cache file. A
 * container enters through add, or through load, which fills it from the file; deserialize then
 * feeds it streamed chunks, and save writes it back once it reports a change. Methods that touch
 * the map take the same recursive mutex and hold it during file access too, so a slow disk delays
 * other callers. The template bodies live here, which is why the instantiation at the end is
 * needed.
 */
#include "lattice/client/MultiMetadataContainer.h"

#include <boost/filesystem/path.hpp>

#include <stdexcept>

#include "core/common/FileHelpers.h"
#include "lattice/client/StreamValue.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient {

// The order of the members in the class matters: mCacheEnabled is computed from mPrefix, so
// mPrefix has to stay declared before it. For directory "/var/lt" the prefix is
// "/var/lt/mdcache_", and the key is appended directly to it.
template <typename Key>
MultiMetadataContainer<Key>::MultiMetadataContainer(const std::string& directory,
                                                    const std::string& version)
    : mPrefix((boost::filesystem::path(directory) / "mdcache_").string()),
      mCacheEnabled(!mPrefix.empty()),
      mVersion(version) {}

template <typename Key>
void MultiMetadataContainer<Key>::add(const Key& key, const std::string& hash) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // A key that is already present keeps its container and its old hash; the new hash is ignored.
    // To change the hash, remove the key first or use load.
    if (mContainers.count(key) == 0) {
        mContainers.emplace(key, std::make_shared<MetadataContainer>(key, hash));
    }
}

template <typename Key>
std::shared_ptr<MetadataContainer> MultiMetadataContainer<Key>::get(const Key& key) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const auto it = mContainers.find(key);
    if (it == mContainers.end()) {
        throw std::out_of_range("map::at:  key not found");
    }
    // The caller shares ownership, so the container stays alive even if remove or load drops it
    // from the map meanwhile. Its later changes then no longer reach save.
    return it->second;
}

template <typename Key>
bool MultiMetadataContainer<Key>::contains(const Key& key) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mContainers.count(key) != 0;
}

template <typename Key>
void MultiMetadataContainer<Key>::remove(const Key& key) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mContainers.erase(key);
}

template <typename Key>
std::string MultiMetadataContainer<Key>::getFilePath(const Key& key) const {
    return mPrefix + key;
}

template <typename Key>
std::vector<std::uint8_t> MultiMetadataContainer<Key>::loadFileContents(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    // Whatever a failed read left in the buffer is dropped, so a partly read file is never handed
    // on as metadata.
    if (!Util::readFileToBuffer(boost::filesystem::path(path), bytes)) {
        bytes.clear();
    }
    return bytes;
}

template <typename Key>
void MultiMetadataContainer<Key>::load(const Key& key, const std::string& hash) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mCacheEnabled) {
        return;
    }
    // emplace does not overwrite an existing key, so the old container has to go first; otherwise
    // the new one would be filled but never stored.
    mContainers.erase(key);
    auto container = std::make_shared<MetadataContainer>(key, hash);
    mContainers.emplace(key, container);
    // An unreadable file arrives here as an empty buffer. If loadFrom refuses the bytes, the
    // half-filled container is taken out again, so contains answers false and the metadata counts
    // as unknown.
    if (!container->loadFrom(loadFileContents(getFilePath(key)), mVersion)) {
        mContainers.erase(key);
    }
}

template <typename Key>
void MultiMetadataContainer<Key>::save(const Key& key) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const auto it = mContainers.find(key);
    if (!mCacheEnabled || it == mContainers.end() || !it->second->isModified()) {
        return;
    }
    const std::vector<std::uint8_t> bytes = it->second->saveTo(mVersion);
    // Through a temporary file, so that a crash never leaves half a cache file; one that
    // cannot be written is skipped.
    Util::writeFileFromBuffer(getFilePath(key).c_str(), bytes.data(), bytes.size());
}

template <typename Key>
bool MultiMetadataContainer<Key>::deserialize(const Key& key, const lattice::Value& value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const auto it = mContainers.find(key);
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (it == mContainers.end() || !readByteList(value, data, length)) {
        return false;
    }
    // These are working copies for the parser; how far it got is not passed on, only whether it
    // succeeded.
    const unsigned char* cursor = data;
    unsigned long remaining = length;
    return it->second->deserializeFromBuffer(cursor, remaining);
}

// Pairs with the extern template declaration in the header. Another key type needs its own line
// here, and must be appendable to a std::string for getFilePath.
template class MultiMetadataContainer<std::string>;

}  // namespace ltclient
