#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kbem/KbemException.h"
#include "kbem/PathDescriptor.h"
#include "kbem/WorkMeter.h"

namespace BKFL {

// Message versions: the four version digits read as a big-endian number.
constexpr uint32_t kKbemVersion0102 = 0x30313032;
constexpr uint32_t kKbemVersion0112 = 0x30313132;
constexpr uint32_t kKbemVersion0113 = 0x30313133;

// The descriptor registry, indexed by id and by path. Shared between the decoders and
// encoders of one or more threads: every index access holds the registry lock, and the
// descriptors handed out are immutable and stay valid as long as the caller holds them, also
// when a repeated descriptor chunk replaces them meanwhile.
class KflDescriptor {
public:
    static const std::string KFL_EXPLICIT_TAG;

    KflDescriptor();
    KflDescriptor(const KflDescriptor& other);
    KflDescriptor& operator=(const KflDescriptor&) = delete;
    ~KflDescriptor();

    void copy(const KflDescriptor& other);
    void clear();
    // Takes the descriptors and version of `fresh` in place of its own in one step, so a
    // reader sharing this registry sees the old set or the new one, never an empty or mixed
    // one; `fresh` is left empty.
    void replaceWith(KflDescriptor& fresh);

    uint32_t version() const { return mVersion.load(); }
    // Moves on whenever descriptors are added, replaced or removed, so that a reader caching
    // look-ups can tell that its answers may be stale.
    uint64_t generation() const { return mGeneration.load(); }
    // Raises the version; never lowers it.
    void setVersion(uint32_t version);
    // 1 no arrays, 2 arrays of version 1.12, 4 named arrays of version 1.13 (bits).
    uint8_t arraySupport() const;

    // What one registration changed, read under the registry lock in the same step as the
    // change: the generation just before it and the one it made, and the descriptor of the id
    // before and after.
    struct Change {
        uint64_t generationBefore = 0;
        uint64_t generationAfter = 0;
        DescriptorPtr before;
        DescriptorPtr after;
    };

    // Limits a descriptor must keep to be registered; one past them is refused (logged).
    // Longer paths are dropped by the decoders anyway.
    static constexpr size_t kMaxPathBytes = 1024;
    // A modifier has no more expression nodes than bytes of text.
    static constexpr size_t kMaxModifierBytes = 256;
    // Members of a group with its member groups expanded, as the encoders lay a record out,
    // and the levels of groups within groups.
    static constexpr size_t kMaxGroupMembers = 1024;
    static constexpr unsigned kMaxGroupDepth = 32;
    // Links of named arrays one check of a new link may scan; past it the link is refused.
    static constexpr size_t kMaxArrayLinkScan = 4096;
    // Work of one registration: steps per byte of the descriptor chunk, plus the floor.
    static constexpr uint64_t kRegisterWorkPerByte = 64;
    static constexpr uint64_t kRegisterWorkFloor = 16384;

    // Parses one descriptor chunk payload (id and text) and registers it. False when the
    // descriptor is refused; KbemException when its text cannot be read or its registration
    // costs more work than its size allows.
    bool parseDescriptor(const unsigned char* data, size_t size, Change* change = nullptr);

    // The members of group `group` with its member groups expanded (at most kMaxGroupDepth
    // levels, at most kMaxGroupMembers ids), in record order. Worked out once per generation
    // for the registered version of the group; the work is charged to `meter` (if any).
    std::shared_ptr<const std::vector<uint16_t>> expandGroup(const DescriptorPtr& group,
                                                             WorkMeter* meter) const;

    DescriptorPtr getDescriptor(uint16_t id) const;
    DescriptorPtr getDescriptor(const std::string& path) const;
    std::vector<DescriptorPtr> getDescriptors(const std::string& path) const;
    // The alias opening registered at path, if any; looked up without copying the list.
    DescriptorPtr getAliasOpening(const std::string& path) const;
    std::vector<DescriptorPtr> getDescriptors() const;
    // The length of the longest path any descriptor is registered under: no longer path finds
    // one.
    size_t longestPath() const;
    DescriptorPtr getArrayOpener() const;
    DescriptorPtr getAliasCloser() const;
    DescriptorPtr getArrayCloser() const;
    DescriptorPtr getArraySeparator() const;
    std::vector<uint16_t> inGroups(uint16_t id) const;
    // Whether group `groupId` lists descriptor `id` as a member.
    bool isInGroup(uint16_t id, uint16_t groupId) const;
    std::vector<std::string> getRawPathDescriptors() const;

private:
    class Builder;

    // Where a descriptor stands in the path index: one entry per path it was registered
    // under, each with the sequence number that orders it among the descriptors of that path.
    struct Slot {
        std::vector<std::pair<std::string, uint64_t>> paths;
    };
    using PathList = std::map<uint64_t, DescriptorPtr>;

    // The paths joined by named arrays, path to item path, kept acyclic with a topological
    // order so that a new link is checked without following the whole chain.
    class ArrayGraph {
    public:
        // Nodes one check may visit: past it the link counts as a loop. Real registries hold
        // a few named arrays; only links made against the kept order search at all.
        static constexpr size_t kMaxSearch = 1024;
        // Links one check may scan: a node with many links outside the searched range counts
        // as long as many nodes.
        static constexpr size_t kMaxLinkScan = kMaxArrayLinkScan;

        // Whether linking `from` to `to` would close a loop, or take more than the bound to
        // tell; the link `except` (the old version of a descriptor being replaced) counts as
        // gone.
        bool wouldLoop(const std::string& from, const std::string& to,
                       const std::pair<std::string, std::string>* except, WorkMeter* meter) const;
        // Adds the link unless it would close a loop or take more than the bound to tell;
        // false when left out.
        bool link(const std::string& from, const std::string& to, WorkMeter* meter);
        void unlink(const std::string& from, const std::string& to);
        void clear();
        // Nodes visited by searches so far, for tests of the work done.
        uint64_t visits() const { return mVisits; }
        // Links scanned by searches so far, for tests of the work done.
        uint64_t linkScans() const { return mLinkScans; }

    private:
        uint32_t node(const std::string& path, bool asSource);
        enum class Search { Reached, NotReached, TooLong };
        // From `start` along the links (`forward`) or against them, through nodes ordered at
        // most (forward) or at least `bound` only.
        Search search(uint32_t start, uint32_t target, int64_t bound, bool forward,
                      const std::pair<uint32_t, uint32_t>* except, std::vector<uint32_t>* found,
                      WorkMeter* meter) const;

        std::unordered_map<std::string, uint32_t> mIds;
        std::vector<int64_t> mOrder;
        std::vector<std::map<uint32_t, uint32_t>> mOut;  // target to number of links
        std::vector<std::map<uint32_t, uint32_t>> mIn;
        int64_t mLow = 0;
        int64_t mHigh = 0;
        mutable uint64_t mVisits = 0;
        mutable uint64_t mLinkScans = 0;
    };

    // A group's expansion as worked out from the top: `height` levels of groups below it were
    // expanded, `cut` when the depth bound dropped some.
    struct Expansion {
        std::vector<uint16_t> ids;
        unsigned height = 0;
        bool cut = false;
        uint64_t steps = 0;
    };
    // Ids one expansion may step over: a registered group needs at most one step per level
    // above each member; only groups listing each other (after a replacement) need more.
    static constexpr uint64_t kMaxExpansionSteps = kMaxGroupMembers * (kMaxGroupDepth + 1);
    std::shared_ptr<const Expansion> expansionLocked(const DescriptorPtr& group,
                                                     WorkMeter* meter) const;
    void expandLocked(const PathDescriptor& group, unsigned depth, Expansion& out,
                      WorkMeter* meter) const;
    // Moves the generation on and forgets what was worked out for the old one.
    void bumpGenerationLocked();

    DescriptorPtr firstOfType(PathDescriptor::PathType type) const;
    // Looks an id up while descriptor `parsing` is being built: its old version counts as gone.
    DescriptorPtr lookupExcept(uint16_t id, uint16_t parsing) const;
    bool arrayLinkLoops(const PathDescriptor& d, WorkMeter* meter) const;
    void removeLocked(uint16_t id);
    void addLocked(const DescriptorPtr& d, const std::vector<std::string>& paths);
    void indexLocked(const DescriptorPtr& d, bool add);
    void rebuildIndexLocked();

    std::atomic<uint32_t> mVersion{0};
    // Number of ARRAY_OPENING descriptors, kept so that arraySupport needs no scan.
    std::atomic<uint32_t> mArrayOpeners{0};
    std::atomic<uint64_t> mGeneration{0};
    mutable std::mutex mMutex;
    std::map<std::string, KflTag> mTags;
    std::map<std::string, KflFormat> mFormats;
    std::map<uint16_t, DescriptorPtr> mById;
    std::map<std::string, PathList> mByPath;
    std::unordered_map<uint16_t, Slot> mSlots;
    uint64_t mNextSeq = 0;
    // Ids of the descriptors of the four kinds the encoders ask for per array element.
    std::map<PathDescriptor::PathType, std::set<uint16_t>> mSpecial;
    // (member id, group id) of every group.
    std::set<std::pair<uint16_t, uint16_t>> mGroupMembers;
    ArrayGraph mArrayGraph;
    // Expansions of groups for the current generation, by group id.
    mutable std::unordered_map<uint16_t, std::shared_ptr<const Expansion>> mExpansions;

public:
    // Work counters of the named-array chain checks (nodes visited, links scanned), for tests.
    uint64_t arrayChainVisits() const;
    uint64_t arrayLinkScans() const;
    // Ids expanded into group expansions so far, for tests of the work done.
    uint64_t groupExpansionSteps() const { return mExpansionSteps.load(); }

private:
    mutable std::atomic<uint64_t> mExpansionSteps{0};
};

}  // namespace BKFL
