#pragma once

#include <array>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kbem/DecoderBase.h"
#include "kbem/KflParser.h"
#include "platform/json/Value.h"

namespace BKFL {

// Decodes a KBEM message into one JSON document: each value lands at the position its
// descriptor's dotted path names; aliases shorten paths, and three generations of array rules
// decide where arrays are and when a new item begins.
class JsonDecoder : public DecoderBase {
public:
    // One flag per array level, innermost first: levels are added from the inside out.
    using Flags = std::vector<bool>;

    // The array paths of a table by their dotted parts, so that the parents of one path are
    // looked up part by part: a lookup keyed by each whole parent would compare the shared
    // beginning once per part.
    struct PathIndex {
        struct Node {
            std::map<std::string, uint32_t, std::less<>> children;
            const Flags* state = nullptr;
            const uint8_t* level = nullptr;
        };
        std::vector<Node> nodes;
        uint64_t changes = 0;
        size_t stateCount = 0;
        size_t levelCount = 0;
    };

    // Drops a cached index when copied or assigned: the copy's index would point into the
    // other table.
    struct PathIndexCache {
        std::unique_ptr<PathIndex> index;
        PathIndexCache() = default;
        PathIndexCache(const PathIndexCache&) {}
        PathIndexCache(PathIndexCache&&) noexcept {}
        PathIndexCache& operator=(const PathIndexCache&) {
            index.reset();
            return *this;
        }
        PathIndexCache& operator=(PathIndexCache&&) noexcept {
            index.reset();
            return *this;
        }
    };

    struct ArrayData {
        std::map<std::string, Flags> states;
        std::map<std::string, uint8_t> levels;
        bool valueArray = false;
        bool newItem = false;
        // Entries not found here are looked up in `base`: a 1.12 array reads the legacy table
        // in place instead of a copy per array.
        const ArrayData* base = nullptr;
        // Bumped by set and update; the index is rebuilt when this or the table sizes moved.
        uint64_t changes = 0;
        mutable PathIndexCache cache;

        void set(const std::string& path, bool flag, uint8_t level);
        void set(const std::string& path, Flags flags, uint8_t level);
        // Drops the entry of `path`, if any.
        void erase(const std::string& path);
        Flags getStates(const std::string& path) const;
        void update(const std::string& source, const std::string& target, bool flag);
        const Flags* state(const std::string& path) const;
        uint8_t level(const std::string& path) const;
        bool hasStates() const { return !states.empty() || (base && base->hasStates()); }
        // The index of this table's own entries, built or rebuilt when needed; `work` grows by
        // the bytes of the paths indexed. set and erase keep an index in step with the table,
        // in work of the path changed, so a table changed a few entries at a time between
        // reads is not indexed anew each time.
        const PathIndex& index(uint64_t& work) const;

    private:
        // The index when it is in step with the table, before a change.
        PathIndex* indexInStep() const;
        void stepIndex(const std::string& path, PathIndex* index);
    };

    // Answers state() and level() for the parents of one path, one part after the other, in
    // work of the part's bytes. A small table (the open arrays) has the entries that are
    // parents of the path picked out once; a large one (the legacy table) is walked in its
    // index. Tables below as `base` likewise.
    class ParentWalk {
    public:
        // `parents`: the path's parents joined, the longest one, with no empty part.
        ParentWalk(const ArrayData& a, const std::string& parents, uint64_t& work);
        // Moves to the parent one part longer; `part` is not empty.
        void step(const std::string& part);
        // state() and level() of the parent reached.
        const Flags* state() const;
        uint8_t level() const;

    private:
        static constexpr uint32_t kOff = UINT32_MAX;
        // A list whose first N entries need no allocation: a walk is made for every value,
        // and its lists hold an entry or two.
        template <typename T, size_t N>
        class SmallList {
        public:
            void push_back(const T& v) { emplace_back() = v; }
            // The next entry: as constructed with the list, each used once.
            T& emplace_back() {
                if (mSize++ < N) return mInline[mSize - 1];
                return mMore.emplace_back();
            }
            size_t size() const { return mSize; }
            T& operator[](size_t i) { return i < N ? mInline[i] : mMore[i - N]; }
            const T& operator[](size_t i) const { return i < N ? mInline[i] : mMore[i - N]; }

        private:
            // Left unset until pushed: a walk is made for every value.
            std::array<T, N> mInline;
            std::vector<T> mMore;
            size_t mSize = 0;
        };
        struct Table {
            const PathIndex* index = nullptr;
            uint32_t at = 0;
            // Of a table not indexed: its entries that are parents, shortest first.
            // An entry's length and what it holds.
            struct State {
                size_t first;
                const Flags* second;
            };
            struct Level {
                size_t first;
                uint8_t second;
            };
            SmallList<State, 4> states;
            SmallList<Level, 4> levels;
            size_t nextState = 0;
            size_t nextLevel = 0;
        };
        // A table and its base.
        SmallList<Table, 2> mTables;
        size_t mLength = 0;
        uint64_t& mWork;
    };

    struct PathData {
        std::string path;
        bool plusMarker = false;
        uint64_t plusPosition = 0;

        bool isNewNode(const std::string& prefix) const;
    };

    // Where a value goes, worked out from its path and the array rules before the document is
    // touched: the nodes to step through, one getNode each, and how the value is added at the
    // last. The same path under the same rules always gives the same placement.
    struct Placement {
        struct Step {
            uint32_t part;  // index into parts
            uint8_t level;
            uint8_t levelCount;
            bool newElement;
            bool force;
        };
        // Past the parts the steps name, strings of an earlier placement, kept for their room.
        std::vector<std::string> parts;
        std::vector<Step> steps;
        std::string key;
        bool arrayHere = false;
        bool pending = false;
        bool newItem = false;
        bool valueArray = false;
    };

    JsonDecoder(std::weak_ptr<KflDescriptor> registry, bool enumsAsNumbers);
    // The walk ends its kept placements remember point into its document.
    JsonDecoder(const JsonDecoder&) = delete;
    JsonDecoder& operator=(const JsonDecoder&) = delete;

    bool handleDescriptor(const unsigned char* data, size_t size) override;
    // Writes the document compactly and empties it.
    void get(std::ostream& out) override;
    void get(std::ostream& out, bool embedNodes);
    // The caller may change the document: walks remembered are taken again.
    sjson::Value& get() {
        documentChanged();
        return mRoot;
    }
    size_t addChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                    size_t available) override;

    uint8_t resolveArrayLevel() const {
        if (mKbem112ArrayOpen) return 2;
        const uint8_t support = arraySupport();
        if ((support & 4) && !mOpenArrays.empty()) return 4;
        if ((support & 4) || mLegacyTable.table().empty()) return 0;
        return 1;
    }
    // Bytes of path prefixes built while placing values.
    uint64_t prefixBytes() const { return mPrefixBytes; }
    // Bytes of array paths indexed and of path parts looked up in the indexes.
    uint64_t lookupBytes() const { return mLookupBytes; }
    // Path parts walked while placing values, each a step of the meter. Messages of the
    // watches walk about one part a byte; a path of 500 parts repeated for every value of a
    // few bytes walks a hundred times that, and ends at the meter's budget.
    uint64_t pathParts() const { return mPathParts; }
    static sjson::Value toJsonValue(const Value& v);
    // Times the pre-1.13 array table was derived from the registry, for tests of the work done.
    uint64_t legacyTableBuilds() const { return mLegacyTableBuilds; }
    // Steps spent deriving and updating that table.
    uint64_t legacyTableWork() const { return mLegacyTable.work(); }

protected:
    size_t dispatchChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                         size_t available);
    size_t handleDataChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                           size_t available, bool withValue);
    size_t handleNestedGroupChunk(const PathDescriptor* g, const unsigned char* data, int64_t size,
                                  size_t available);
    size_t handleAliasOpeningChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                                   size_t available);
    size_t handleAliasClosingChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                                   size_t available);
    size_t handleArrayOpeningChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                                   size_t available);
    size_t handleArrayClosingChunk(const PathDescriptor* d, int64_t size);
    size_t handleArraySeparatorChunk(int64_t size);
    size_t handleArrayInGroup(const PathDescriptor* d, const unsigned char* data, int64_t count,
                              size_t available);
    PathData resolveAlias(const PathDescriptor* d) const;
    void handleChunkPath(const PathDescriptor* d, PathData p, bool withValue,
                         const sjson::Value& j);
    void handleChunkPath(const PathDescriptor* d, const PathData& p, bool withValue,
                         const sjson::Value& j, const ArrayData& a);
    // Works out the placement of a value on `p` under `a`, charging the meter as it goes.
    void planPlacement(const PathData& p, bool withValue, const ArrayData& a,
                       Placement& plan);
    // Where a placement's walk ended, and the document's epoch then: while the epoch stays,
    // the walk ends there again. `walk` names the walk's steps (0: none named): placements of
    // the same steps end where the last of them to walk ended, while the epoch stays.
    struct WalkEnd {
        sjson::Value* node = nullptr;
        uint64_t epoch = 0;
        uint64_t walk = 0;
    };
    // `end` (if given) is the walk's end remembered for this plan, used and updated.
    void applyPlacement(const Placement& plan, bool withValue, const sjson::Value& j,
                        WalkEnd* end = nullptr);
    // The walk both work by: it fills the plan's key and flags, and hands each path part on to
    // `addPart` and each document step to `step`, as they are worked out.
    template <typename Part, typename Step>
    void walkPlacement(const PathData& p, bool withValue, const ArrayData& a, Placement& plan,
                       Part&& addPart, Step&& step);
    // Adds the value (or an empty member) at `node`, the placement's last.
    void finishPlacement(sjson::Value& node, const Placement& plan, bool withValue,
                         const sjson::Value& j);
    // Places a data chunk's value by a placement kept for its descriptor, or works one out
    // and keeps it; false where placements are not kept (aliases open, rules before 1.13).
    bool placeByKeptPlacement(const PathDescriptor* d, const sjson::Value& j);
    // The rules of the array level in force; `scratch` holds the answer of rules that build
    // one, the legacy table is handed out in place.
    const ArrayData& resolveArray(const PathDescriptor* d, PathData& p, ArrayData& scratch);
    const ArrayData& resolvePreKbem112Array(const PathData& p);
    const ArrayData& resolveKbem112Array(const PathData& p);
    // Fills `r`, a table just made, with the open arrays' rules for the value.
    // `walked` counts the open arrays the value passed through, the innermost first.
    void resolveKbem113Array(const PathDescriptor* d, PathData& p, ArrayData& r,
                             size_t* walked = nullptr);
    void placeEmptyArray(const PathDescriptor* d);
    void rebuildLegacyArrays();
    void updateLegacyArrays();
    void chargeLegacyWork(uint64_t before);

public:
    // What the calls below did to the document, for the walks the decoder remembers: a walk
    // that changed nothing on its way ends at the same node when taken again, as long as the
    // document changes only in ways that move no walk (a member added under a key its object
    // lacked; a number, text or truth put in place of another).
    struct DocumentChange {
        // `epoch` is the document's, moved on by every change that may move a walk.
        explicit DocumentChange(uint64_t& epoch) : mEpoch(epoch) {}
        // The document changed, or a line was logged: this walk is taken again next time.
        bool touched = false;
        void added() { touched = true; }
        // A walk taken before may now end elsewhere, or at a node about to go: the epoch moves
        // on before the document changes.
        void moved() {
            touched = true;
            ++mEpoch;
        }
        void logged() { touched = true; }
        // A member's value about to be replaced.
        void assigned(const sjson::Value& before, const sjson::Value& after);

    private:
        uint64_t& mEpoch;
    };

protected:
    static sjson::Value& getNode(sjson::Value& node, const std::string& key, bool newElement,
                                 unsigned level, unsigned levelCount, bool forceElement,
                                 DocumentChange& change);
    // True when the value took a new place rather than one held before.
    static bool addValueToJson(const sjson::Value& j, sjson::Value& node, const std::string& key,
                               bool parentIsArray, bool forceNew, DocumentChange& change);
    static void addEmptyToJson(sjson::Value& node, const std::string& key, DocumentChange& change);
    // Every change of the document that may move a walk goes through here (or the calls
    // above, through the placements): walks remembered from before are taken again.
    void documentChanged() { ++mDocumentEpoch; }
    // Document steps taken by placements, each a getNode; for tests of the work done.
    uint64_t walkSteps() const { return mWalkSteps; }

    bool mDescriptorsChanged = true;
    // Whether the descriptor fields the legacy array table derives from (paths, aliases, '+'
    // marks, the version) may differ from those it was last derived from: a descriptor
    // repeated unchanged, as the second pass of a decode repeats every one, leaves it as it is.
    bool mLegacyStale = true;
    uint64_t mKnownGeneration = 0;
    uint32_t mLegacyVersion = 0;
    uint64_t mLegacyTableBuilds = 0;
    // Descriptors replaced since the table was last brought up to date, before and after.
    std::vector<std::pair<DescriptorPtr, DescriptorPtr>> mLegacyPending;
    sjson::Value mRoot;
    LegacyArrayTable mLegacyTable;
    ArrayData mKbem112Array;
    ArrayData mLegacyArrays;
    bool mSeparatorSeen = false;
    bool mKbem112ArrayOpen = false;
    uint64_t mPrefixBytes = 0;
    uint64_t mLookupBytes = 0;
    uint64_t mPathParts = 0;
    // Off, every value's placement is worked out anew (the oracle of the tests).
    bool mKeepPlacements = true;
    // Moved on by every change of the document that may move a walk; never 0.
    uint64_t mDocumentEpoch = 1;
    uint64_t mWalkSteps = 0;
    // The last walk taken of named steps that changed nothing, where it ended and when.
    WalkEnd mLastWalk;

private:
    // A placement kept for a descriptor, with what it was worked out under: the registry's
    // generation, the open arrays (named by the innermost one's serial, which names the stack
    // below it too), which of them were waiting for a new item, and the array support. Its
    // replay charges the meter and the counters what working it out did.
    struct KeptPlacement {
        // False while it is worked out: a placement cut short by the meter is never replayed.
        bool valid = false;
        uint64_t generation = 0;
        uint64_t arraySerial = 0;
        uint64_t newItems = 0;
        uint8_t support = 0;
        // Open arrays, innermost first, whose new item the value began.
        size_t walked = 0;
        bool refused = false;
        uint64_t resolveWork = 0;
        uint64_t placeWork = 0;
        uint64_t pathParts = 0;
        uint64_t prefixBytes = 0;
        uint64_t lookupBytes = 0;
        Placement plan;
        WalkEnd walkEnd;
    };
    // Placements of more steps than this are worked out each time, and at most this many
    // kept: a message of many descriptors, or of long paths, keeps a bounded table. A
    // placement of a descriptor that finds the table full is worked out in mUnkeptPlacement.
    static constexpr size_t kMaxKeptSteps = 64;
    static constexpr size_t kMaxKeptPlacements = 256;
    std::unordered_map<const PathDescriptor*, KeptPlacement> mKeptPlacements;
    KeptPlacement mUnkeptPlacement;
    // Names of the kept placements' steps: equal steps, equal name. A name is never given
    // again, so the table may be emptied when full without two walks sharing one wrongly.
    uint64_t walkName(const Placement& plan);
    static constexpr size_t kMaxWalkNames = 4 * kMaxKeptPlacements;
    std::unordered_map<std::string, uint64_t> mWalkNames;
    uint64_t mNextWalkName = 1;
    Placement mScratchPlacement;
};

}  // namespace BKFL
