/*
 * Keeps the mounted subtrees and finds their nodes by id, by path or by iteration. A subtree is
 * entered in two lists: the list of its mount point, which path lookup follows, and mAll, which id
 * lookup and iteration use; adding and removing must keep both in step with mMountPoint. Path
 * lookup matches one segment at a time, passes parameter nodes to a PathParameterResolver and
 * commits the collected values to the cache at the last segment. Each subtree also stores the
 * provider and first subscription of its nodes, packed into one number per node; callers edit an
 * unpacked copy and write it back with update().
 */
#include "lattice/middleware/resources/ResourceTree.h"

#include <algorithm>
#include <cstring>

#include "lattice/middleware/base/Ascii7String.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/resources/PathParameterCache.h"
#include "lattice/middleware/resources/PathParameterResolver.h"
#include "lattice/middleware/resources/SubscriptionRegistry.h"
#include "platform/ltport/LtPort.h"

namespace lattice::internal {

using metadata::kNone;

namespace {

// Gives the bits needed to hold value itself: 0 gives 0, 5 gives 3, 8 gives 4. That suits a
// registry of 8 entries, whose indexes 0 to 7 are stored as 1 to 8.
std::uint8_t bitLength(std::uint32_t value) {
    std::uint8_t bits = 0;
    while (value != 0) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

bool nameMatches(const char* name, const char* segment, std::size_t length) {
    // The lengths are compared first because the segment may run on into the rest of the path; a
    // prefix such as "ab" must not match "abc".
    return name != nullptr && std::strlen(name) == length &&
           Ascii7String::noCaseCmp(name, segment, length) == 0;
}

void removeFrom(ResourceTree::MountList& list, const ResourceSubtree* subtree) {
    list.erase(std::remove(list.begin(), list.end(), subtree), list.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ResourceSubscriptionData::update() {
    // Data that was never filled by a lookup has no subtree to write to, so nothing happens.
    if (mSubtree != nullptr) {
        mSubtree->updateResourceSubscriptionData(*this);
    }
}

// Takes the subscription out of the linked chain; previous must be its predecessor, or null when
// it is the first. Removing the first one changes this copy only, so update() has to follow for
// the subtree to see it.
void ResourceSubscriptionData::unlinkSubscription(Subscription* previous,
                                                  const Subscription& subscription) {
    if (previous != nullptr) {
        previous->mNext = subscription.mNext;
    } else {
        mFirstSubscription = subscription.mNext;
    }
}

// ---------------------------------------------------------------------------------------------

ResourceSubtree::ResourceSubtree(const MetadataMap& map, std::uint16_t providerRegistrySize,
                                 std::uint16_t subscriptionRegistrySize)
    : mMap(map),
      mProviderBits(bitLength(providerRegistrySize)),
      // An entry needs at least one bit even when both registries are empty.
      mSubscriptionData(
          map.getResourceCount(),
          std::max<std::uint8_t>(1, mProviderBits + bitLength(subscriptionRegistrySize))),
      mMountLists(map.getMountPointCount()) {
    initializeResourceSubscriptionData();
}

bool ResourceSubtree::hasApiId(std::uint8_t apiId) const {
    return mMap.hasResourceApiId(apiId) || mMap.hasDataTypeApiId(apiId);
}

const metadata::Path* ResourceSubtree::getNodeById(std::uint16_t nodeId) const {
    return mMap.getResourceById(nodeId);
}

const metadata::Path* ResourceSubtree::getNodeByIndex(std::uint16_t index,
                                                      std::uint16_t& nodeId) const {
    return mMap.getResourceByIndex(index, nodeId);
}

Result ResourceSubtree::getResourceMetadataByIndex(std::uint16_t index, std::uint16_t& nodeId,
                                                   ResourceMetadata& out,
                                                   ResourceSubscriptionData& data) {
    const metadata::Path* node = getNodeByIndex(index, nodeId);
    // Nothing is written to out or data on failure. Mount point nodes exist in the map but have no
    // resource metadata here, hence 400 and not 404.
    if (node == nullptr || node->isMountPoint() || !mSubscriptionData.isValid()) {
        return node == nullptr ? 404 : 400;
    }
    out = ResourceMetadata(nodeId, &mMap, node);
    const std::uint64_t entry = mSubscriptionData[index];
    // Provider in the low bits, subscription above it, both stored plus one so that 0 means none.
    // With mProviderBits = 3, the entry 0b10011 holds provider 3 - 1 = 2 and subscription 2 - 1 =
    // 1. With no provider bits the mask is 0 and the provider is kNone.
    const std::uint64_t providerMask = (std::uint64_t{1} << mProviderBits) - 1;
    const std::uint64_t provider = entry & providerMask;
    const std::uint64_t subscription = entry >> mProviderBits;
    // Subtree and index are what update() needs to find its way back to this entry.
    data.mSubtree = this;
    data.mIndex = index;
    data.mProviderId = provider == 0 ? kNone : static_cast<std::uint16_t>(provider - 1);
    data.mFirstSubscription =
        subscription == 0 ? kNone : static_cast<std::uint16_t>(subscription - 1);
    return kOk;
}

void ResourceSubtree::initializeResourceSubscriptionData() {
    if (mSubscriptionData.isValid()) {
        // Zero in both parts means no provider and no subscription.
        mSubscriptionData.setZeros();
    }
}

void ResourceSubtree::updateResourceSubscriptionData(const ResourceSubscriptionData& data) {
    if (!mSubscriptionData.isValid() || data.mIndex >= mSubscriptionData.getCount()) {
        return;
    }
    // The reverse of the unpacking above. Both parts are written together, so an outdated copy
    // overwrites newer values of either. The provider id must lie below the registry size given to
    // the constructor; a larger one could reach into the subscription bits.
    const std::uint64_t provider = data.mProviderId == kNone ? 0 : data.mProviderId + 1u;
    const std::uint64_t subscription =
        data.mFirstSubscription == kNone ? 0 : data.mFirstSubscription + 1u;
    mSubscriptionData.set(data.mIndex, provider | (subscription << mProviderBits));
}

// ---------------------------------------------------------------------------------------------

Result ResourceTree::getMountPoint(std::uint16_t localResourceId, MountList*& list) const {
    list = nullptr;
    // Id 0 names the root list, which belongs to no subtree. The caller receives a pointer to the
    // live list and can change it in place.
    if (localResourceId == 0) {
        list = &mRoot;
        return kOk;
    }
    const metadata::Path* node = nullptr;
    ResourceSubtree* owner = getNodeById(localResourceId, node);
    if (owner == nullptr) {
        return kNotFound;
    }
    if (!node->isMountPoint()) {
        return kBadRequest;
    }
    // The mount index was checked against the blob's mount point count when it was read.
    list = &owner->mMountLists[node->getMountIndex()];
    return kOk;
}

Result ResourceTree::addSubtree(std::uint16_t mountPointId, ResourceSubtree& subtree) {
    if (subtree.isMounted()) {
        return kBadRequest;
    }
    MountList* list = nullptr;
    const Result found = getMountPoint(mountPointId, list);
    if (found != kOk) {
        return found;
    }
    const std::uint32_t groups = subtree.getMetadataMap().getResourceGroupCount();
    // API id 0 may be shared between subtrees, so the check starts at 1. Any other id must be
    // unique, because getNodeById asks just the first subtree that has it. Writing apiId + 1 <
    // groups keeps a group count of 0 from wrapping around.
    for (std::uint32_t apiId = 1; apiId + 1 < groups && apiId <= 0xFF; ++apiId) {
        if (subtree.hasApiId(static_cast<std::uint8_t>(apiId)) &&
            hasApiId(static_cast<std::uint8_t>(apiId))) {
            return kNotSatisfiable;
        }
    }
    // Providers and subscriptions from an earlier mount must not survive. This comes after the
    // checks, so a refused mount leaves the data as it was.
    subtree.initializeResourceSubscriptionData();
    // The order of adding is the search order in both lists, for paths as well as for shared API
    // ids.
    list->push_back(&subtree);
    mAll.push_back(&subtree);
    subtree.mMountPoint = mountPointId;
    return kOk;
}

Result ResourceTree::removeSubtree(ResourceSubtree& subtree) {
    if (!subtree.isMounted()) {
        return kNotFound;
    }
    MountList* list = nullptr;
    // The mount point is looked up again by id. A subtree mounted inside another should therefore
    // be removed before that other one; once the id no longer resolves, this returns the error and
    // changes nothing.
    const Result found = getMountPoint(subtree.getMountPoint(), list);
    if (found != kOk) {
        return found;
    }
    removeFrom(*list, &subtree);
    removeFrom(mAll, &subtree);
    subtree.mMountPoint = kNone;
    return kOk;
}

Result ResourceTree::removeSubtrees(std::uint16_t mountPointId) {
    MountList* list = nullptr;
    const Result found = getMountPoint(mountPointId, list);
    if (found != kOk) {
        return found;
    }
    clear();
    return kOk;
}

void ResourceTree::clear() {
    // The subtrees themselves are not destroyed. Emptying their mount lists and resetting the
    // mount point lets them be mounted again without bringing old children along, and it must
    // happen while mAll still lists them.
    for (ResourceSubtree* subtree : mAll) {
        for (MountList& list : subtree->mMountLists) {
            list.clear();
        }
        subtree->mMountPoint = kNone;
    }
    mAll.clear();
    mRoot.clear();
}

ResourceSubtree* ResourceTree::getNodeById(std::uint16_t nodeId,
                                           const metadata::Path*& node) const {
    node = nullptr;
    if (nodeId == kNone) {
        return nullptr;
    }
    // The high byte of an id is its API id: 0x0305 belongs to API id 3.
    const std::uint8_t apiId = static_cast<std::uint8_t>(nodeId >> 8);
    for (ResourceSubtree* subtree : mAll) {
        if (!subtree->hasApiId(apiId)) {
            continue;
        }
        const metadata::Path* candidate = subtree->getNodeById(nodeId);
        // A non-zero API id has one owner, so its answer is final even when it lacks the node.
        if (apiId != 0) {
            node = candidate;
            return candidate != nullptr ? subtree : nullptr;
        }
        // API id 0 is shared: a placeholder (no name, not special) defers to later subtrees.
        if (candidate != nullptr && (candidate->isSpecial() || candidate->name != kNone)) {
            node = candidate;
            return subtree;
        }
    }
    return nullptr;
}

Result ResourceTree::getResourceById(std::uint16_t localResourceId, ResourceMetadata& out,
                                     ResourceSubscriptionData& data) const {
    const metadata::Path* node = nullptr;
    ResourceSubtree* subtree = getNodeById(localResourceId, node);
    std::uint16_t index = 0;
    if (subtree == nullptr || !subtree->getMetadataMap().getResourceIndex(localResourceId, index)) {
        return kNotFound;
    }
    std::uint16_t nodeId = 0;
    // Passes on the 400 for a mount point node, so a failure does not always mean that the id is
    // unknown.
    return subtree->getResourceMetadataByIndex(index, nodeId, out, data);
}

bool ResourceTree::hasApiId(std::uint8_t apiId) const {
    return std::any_of(mAll.begin(), mAll.end(),
                       [apiId](const ResourceSubtree* s) { return s->hasApiId(apiId); });
}

ResourceSubtree* ResourceTree::getNextResourceSubtreeByApiId(std::uint8_t apiId,
                                                             const ResourceSubtree* after) const {
    auto it = mAll.begin();
    // Passing the previous result as after continues the search behind it. A subtree that has left
    // the tree in the meantime ends the search.
    if (after != nullptr) {
        it = std::find(mAll.begin(), mAll.end(), after);
        if (it == mAll.end()) {
            return nullptr;
        }
        ++it;
    }
    for (; it != mAll.end(); ++it) {
        if ((*it)->hasApiId(apiId)) {
            return *it;
        }
    }
    return nullptr;
}

ResourceSubtree* ResourceTree::findSubtree(const MetadataMap& map) const {
    for (ResourceSubtree* subtree : mAll) {
        // Compares addresses: another map object with equal content is not found.
        if (&subtree->getMetadataMap() == &map) {
            return subtree;
        }
    }
    return nullptr;
}

ResourceSubtree* ResourceTree::getFirstResourceSubtree() const {
    return mAll.empty() ? nullptr : mAll.front();
}

std::uint8_t ResourceTree::getNextAvailableApiId() const {
    // Id 0 is never handed out, which frees it as the answer when all 255 others are taken.
    for (std::uint32_t apiId = 1; apiId <= 0xFF; ++apiId) {
        if (!hasApiId(static_cast<std::uint8_t>(apiId))) {
            return static_cast<std::uint8_t>(apiId);
        }
    }
    if (gSystemEventEnabled[API][ERR]) {
        LtSystemEvent(API, ERR, "All ApiIds used");
    }
    return 0;
}

const metadata::DataType* ResourceTree::getDataTypeById(std::uint16_t dataTypeId,
                                                        const MetadataMap*& map) const {
    map = nullptr;
    if (dataTypeId == kNone) {
        return nullptr;
    }
    const std::uint8_t apiId = static_cast<std::uint8_t>(dataTypeId >> 8);
    for (ResourceSubtree* subtree = getNextResourceSubtreeByApiId(apiId, nullptr);
         subtree != nullptr; subtree = getNextResourceSubtreeByApiId(apiId, subtree)) {
        const metadata::DataType* type = subtree->getMetadataMap().getDataType(dataTypeId);
        if (type != nullptr) {
            map = &subtree->getMetadataMap();
            return type;
        }
        // Subtrees sharing API id 0 are tried in turn, while for another id the first owner
        // decides. On failure map stays null.
        if (apiId != 0) {
            return nullptr;
        }
    }
    return nullptr;
}

const metadata::DataType* ResourceTree::getBaseDataTypeByDataTypeId(std::uint16_t& dataTypeId,
                                                                    const MetadataMap*& map) const {
    const metadata::DataType* type = getDataTypeById(dataTypeId, map);
    if (type == nullptr || type->kind != metadata::KIND_NAMED) {
        return type;
    }
    // The caller's id moves on to the target of the named type. The rest is resolved in the map
    // that holds the named type, not across the tree.
    dataTypeId = type->getTargetId();
    return map->getBaseDataType(dataTypeId);
}

Result ResourceTree::getMetadataMap(std::uint16_t id, const MetadataMap*& map) const {
    ResourceSubtree* subtree =
        getNextResourceSubtreeByApiId(static_cast<std::uint8_t>(id >> 8), nullptr);
    map = subtree != nullptr ? &subtree->getMetadataMap() : nullptr;
    return subtree != nullptr ? 200 : 404;
}

Result ResourceTree::getFullResourcePath(std::uint16_t localResourceId,
                                         char (&buffer)[kPathBufferSize]) const {
    buffer[0] = '\0';
    const metadata::Path* node = nullptr;
    ResourceSubtree* subtree = getNodeById(localResourceId, node);
    if (subtree == nullptr) {
        return kNotFound;
    }
    // Built from the right end. The top node of each subtree is not part of the path: the walk
    // goes on at the subtree's mount point node. Each subtree is passed at most once, so a
    // loop of mounts cannot hold the walk.
    std::size_t start = kPathBufferSize - 1;
    // The path is put together here and copied at the end, so buffer holds an empty string after
    // any error.
    char text[kPathBufferSize];
    text[start] = '\0';
    std::size_t mountHops = 0;
    for (;;) {
        if (node->parentId == kNone) {
            const std::uint16_t mountPoint = subtree->getMountPoint();
            if (mountPoint == 0 || mountPoint == kNone) {
                break;
            }
            if (++mountHops > mAll.size()) {
                return kNotFound;
            }
            subtree = getNodeById(mountPoint, node);
            if (subtree == nullptr) {
                return kNotFound;
            }
            // Now node is the mount point in the outer subtree, and the next pass writes its name
            // in place of the inner top node's.
            continue;
        }
        const char* name = subtree->getMetadataMap().getString(node->name);
        const std::size_t length = name != nullptr ? std::strlen(name) : 0;
        // Room is needed for the name and the slash before it; start never drops below 0.
        if (length + 1 > start) {
            return kUriTooLong;
        }
        start -= length;
        std::memcpy(text + start, name, length);
        text[--start] = '/';
        node = subtree->getMetadataMap().getResourceById(node->parentId);
        if (node == nullptr) {
            return kNotFound;
        }
    }
    // Nothing was written, so the node is the top of a subtree mounted at the root, and its path
    // is a single slash.
    if (start == kPathBufferSize - 1) {
        text[--start] = '/';
    }
    // The count includes the terminator: for "/" start is kPathBufferSize - 2 and two bytes are
    // copied.
    std::memcpy(buffer, text + start, kPathBufferSize - start);
    return kOk;
}

Result ResourceTree::getResourceByPath(const char* path, ResourceId& resourceId, ClientId clientId,
                                       bool resolvePathParameters) const {
    resourceId = ResourceId(ID_INVALID_RESOURCE);
    if (path == nullptr) {
        return kNotFound;
    }
    // One leading slash is optional, so "/a/b" and "a/b" are the same; both "" and "/" name the
    // root.
    if (*path == '/') {
        ++path;
    }
    if (*path == '\0') {
        resourceId = ResourceId(ID_ROOT_RESOURCE);
        return kOk;
    }

    // Its destructor gives a reserved cache entry back on the early returns below.
    PathParameterResolver resolver(*this, mCache, clientId);
    Result result = kOk;
    const MountList* list = &mRoot;
    std::size_t listPosition = 0;
    const char* listSegment = path;
    const char* segment = path;

    // Where the search goes on in a subtree of the current mount list: its first node's first
    // child.
    ResourceSubtree* subtree = nullptr;
    std::uint16_t nodeId = kNone;
    // Captures list by reference, so it follows when the search moves on to another mount list.
    // False means that the list has no subtree at this position.
    auto enterSubtree = [&](std::size_t position) {
        if (position >= list->size()) {
            return false;
        }
        subtree = (*list)[position];
        std::uint16_t firstId = 0;
        // The top node has no segment of its own in a path, just as getFullResourcePath leaves it
        // out.
        const metadata::Path* first = subtree->getNodeByIndex(0, firstId);
        nodeId = first != nullptr ? first->firstChildId : kNone;
        return true;
    };
    if (!enterSubtree(0)) {
        return kNotFound;
    }

    // A pass handles one segment, or starts the current mount list's part of the path again in the
    // next subtree. For "a/b" the first length is 1; a trailing slash leaves an empty last segment
    // to match.
    for (;;) {
        const char* slash = std::strchr(segment, '/');
        const std::size_t length =
            slash != nullptr ? static_cast<std::size_t>(slash - segment) : std::strlen(segment);
        const MetadataMap& map = subtree->getMetadataMap();
        const metadata::Path* matched = nullptr;
        std::uint16_t matchedId = kNone;
        // Sibling chains are loop-free in an accepted blob.
        for (std::uint16_t id = nodeId; id != kNone;) {
            const metadata::Path* node = map.getResourceById(id);
            if (node == nullptr) {
                break;
            }
            bool isMatch = false;
            // With resolving switched off, a parameter node is matched by its literal name like
            // any other node. Siblings are tried in chain order and the first match wins.
            if (resolvePathParameters && node->pathParameterId != kNone && !node->isSpecial()) {
                const Result parsed = resolver.parse(map, *node, segment, length);
                if (parsed == kOk) {
                    isMatch = true;
                } else if (parsed == kNoRoom) {
                    // A full cache does not stop the search: the node counts as matched and later
                    // nodes are compared by name. If the rest matches, the caller gets the
                    // resource id together with kNoRoom.
                    isMatch = true;
                    resolvePathParameters = false;
                    result = kNoRoom;
                } else if (parsed != kNotFound) {
                    return parsed;
                }
            } else {
                isMatch = nameMatches(map.getString(node->name), segment, length);
            }
            if (isMatch) {
                matched = node;
                matchedId = id;
                break;
            }
            id = node->nextSiblingId;
        }

        if (matched == nullptr) {
            // Once a value has been resolved there is no second try, because the resolver's count
            // cannot go back and further values would land behind the old ones.
            if (resolver.getResolvedCount() > 0 || !enterSubtree(++listPosition)) {
                return kNotFound;
            }
            // The next subtree must start where this mount list began. If the first subtree has
            // "a" but not "a/b", the second is searched from "a" again, not from "b".
            segment = listSegment;
            continue;
        }
        if (matched->isLink()) {
            // A link keeps the id of its target in firstChildId. The target may lie in another
            // subtree, so subtree has to change with it for the child lookups that follow.
            matchedId = matched->firstChildId;
            subtree = getNodeById(matchedId, matched);
            if (subtree == nullptr) {
                return kNotFound;
            }
        }

        if (slash == nullptr) {
            // Instance 0 is the starting value; commitEntry may replace it with the instance that
            // holds the client's values.
            resourceId = ResourceId(matchedId, 0, matched->getExecutionContextId());
            if (resolver.getResolvedCount() > 0 && resolver.getEntryIndex() != kNone &&
                result == kOk) {
                // The entry is taken out of the resolver before the commit, because commitEntry
                // may release it in favour of a duplicate and the destructor would then remove it
                // a second time. When the commit fails, it has to be removed here by hand.
                const std::uint16_t entry = resolver.takeEntry();
                if (!mCache->commitEntry(entry, clientId, resourceId, false)) {
                    mCache->removeEntry(entry);
                    resourceId = ResourceId(ID_INVALID_RESOURCE);
                    return kNoRoom;
                }
            }
            return result;
        }

        segment = slash + 1;
        // Reached only when more segments follow; a path that ends at a mount point yields the
        // mount point itself. From here a retry starts at this segment, and the remaining subtrees
        // of the outer list are no longer considered.
        if (matched->isMountPoint()) {
            MountList* mounted = nullptr;
            if (getMountPoint(matchedId, mounted) != kOk) {
                return kNotFound;
            }
            list = mounted;
            listPosition = 0;
            listSegment = segment;
            if (!enterSubtree(0)) {
                return kNotFound;
            }
        } else {
            // A node without children gives kNone, so the next pass finds no match and falls into
            // the retry above.
            nodeId = matched->firstChildId;
        }
    }
}

// ---------------------------------------------------------------------------------------------

ResourceTree::Iterator ResourceTree::begin() const {
    Iterator it(*this, 0, 0);
    // The first subtree may have no nodes, and position 0 would then point at nothing.
    it.skipEmpty();
    return it;
}

void ResourceTree::Iterator::skipEmpty() {
    while (mSubtree < mTree->mAll.size() &&
           mTree->mAll[mSubtree]->getMetadataMap().getResourceCount() == 0) {
        ++mSubtree;
    }
    if (mSubtree >= mTree->mAll.size()) {
        // Marks the end once no subtree with nodes is left.
        mIndex = kNone;
    }
}

std::uint16_t ResourceTree::Iterator::operator*() const {
    if (isEnd()) {
        return kNone;
    }
    std::uint16_t nodeId = kNone;
    // Mount point nodes are visited too, although getResourceById answers 400 for them.
    mTree->mAll[mSubtree]->getNodeByIndex(mIndex, nodeId);
    return nodeId;
}

ResourceTree::Iterator& ResourceTree::Iterator::operator++() {
    if (isEnd()) {
        return *this;
    }
    // With subtrees of 2, 0 and 3 nodes the positions run (0,0), (0,1), (2,0), (2,1), (2,2). They
    // are places in mAll, so removing a subtree during a walk shifts what comes next.
    if (mSubtree < mTree->mAll.size() &&
        mIndex + 1u < mTree->mAll[mSubtree]->getMetadataMap().getResourceCount()) {
        ++mIndex;
        return *this;
    }
    ++mSubtree;
    mIndex = 0;
    skipEmpty();
    return *this;
}

Result ResourceTree::Iterator::getResourceById(ResourceMetadata& out,
                                               ResourceSubscriptionData& data) const {
    if (isEnd() || mSubtree >= mTree->mAll.size()) {
        return kNotFound;
    }
    std::uint16_t nodeId = kNone;
    return mTree->mAll[mSubtree]->getResourceMetadataByIndex(mIndex, nodeId, out, data);
}

std::uint32_t ResourceTree::getMetadataHash() const {
    std::uint32_t hash = 0;
    for (Iterator it = begin(); !it.isEnd(); ++it) {
        const std::uint32_t mapHash = mAll[it.mSubtree]->getMetadataMap().getHash();
        // The loop runs per node, and the test keeps a lone map's hash unchanged: with hash 7 the
        // result stays 7. A second map with hash 5 and two nodes gives 7 * 31 + 5 = 222, then 222
        // * 31 + 5 = 6887, so mount order and node counts enter the result.
        if (hash != mapHash) {
            hash = hash * 31 + mapHash;
        }
    }
    return hash;
}

}  // namespace lattice::internal
