#include "kbem/JsonDecoder.h"

#include <algorithm>
#include <ostream>

#include "kbem/KbemLog.h"
#include "kbem/KflParser.h"
#include "kbem/TimelineJsonFormatter.h"
#include "platform/json/JsonText.h"

namespace BKFL {

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/JsonDecoder";
// Resolved paths longer than this are refused: nested arrays and aliases each lengthen a
// path, and hostile nesting would let it grow without bound.
constexpr size_t kMaxPathLength = 1024;
// Tables of no more entries than the open arrays make are searched for the parents of each
// path; larger ones are indexed once.
constexpr size_t kScannedEntries = 2 * (DecoderBase::kMaxNesting + 1);

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Whether `s` begins with `prefix` and a dot: the test of `prefix + "."` without making it.
bool startsWithPart(const std::string& s, const std::string& prefix) {
    return s.size() > prefix.size() && s[prefix.size()] == '.' && startsWith(s, prefix);
}

// Bytes of paths compared or copied that count as one step of the meter.
constexpr uint64_t kBytesPerStep = 16;
// Replaced descriptors kept for the table while no data chunk reads it.
constexpr size_t kMaxLegacyPending = 4096;

// Whether two versions of a descriptor (null: none) read the same to the legacy array table.
bool sameForArrayTable(const DescriptorPtr& a, const DescriptorPtr& b) {
    if (!a || !b) return !a && !b;
    return a->path == b->path && a->aliasName == b->aliasName && a->plusMarker == b->plusMarker &&
           a->plusPosition == b->plusPosition;
}

sjson::Value objectWith(const std::string& key, const sjson::Value& j) {
    sjson::Object o;
    o.emplace(key, j);
    return sjson::Value(std::move(o));
}

}  // namespace

void JsonDecoder::ArrayData::set(const std::string& path, bool flag, uint8_t level) {
    // bound: the other overload, which does not call back
    set(path, Flags{flag}, level);
}

void JsonDecoder::ArrayData::set(const std::string& path, Flags flags, uint8_t level) {
    PathIndex* index = indexInStep();
    states[path] = std::move(flags);
    levels[path] = level;
    ++changes;
    stepIndex(path, index);
}

void JsonDecoder::ArrayData::erase(const std::string& path) {
    PathIndex* index = indexInStep();
    // bound: the map's erase, not this one
    states.erase(path);
    // bound: the map's erase, not this one
    levels.erase(path);
    ++changes;
    stepIndex(path, index);
}

JsonDecoder::Flags JsonDecoder::ArrayData::getStates(const std::string& path) const {
    auto it = states.find(path);
    return it == states.end() ? Flags{} : it->second;
}

void JsonDecoder::ArrayData::update(const std::string& source, const std::string& target,
                                    bool flag) {
    auto it = states.find(source);
    if (it == states.end()) {
        set(target, flag, 4);
        return;
    }
    Flags flags = std::move(it->second);
    flags.push_back(flag);
    auto found = levels.find(source);
    const uint8_t level = found == levels.end() ? 0 : found->second;
    erase(source);
    set(target, std::move(flags), level);
}

const JsonDecoder::Flags* JsonDecoder::ArrayData::state(const std::string& path) const {
    auto it = states.find(path);
    if (it != states.end()) return &it->second;
    // bound: a table and its base, two at most
    return base ? base->state(path) : nullptr;
}

uint8_t JsonDecoder::ArrayData::level(const std::string& path) const {
    auto it = levels.find(path);
    if (it != levels.end()) return it->second;
    // bound: a table and its base, two at most
    return base ? base->level(path) : 0;
}

namespace {

// The node of `path` in `index`, made where missing; none for a path with an empty part, which
// no parent walked part by part can equal.
JsonDecoder::PathIndex::Node* indexNode(JsonDecoder::PathIndex& index, const std::string& path,
                                        uint64_t& work) {
    work += path.size();
    if (path.empty()) return nullptr;
    uint32_t at = 0;
    size_t start = 0;
    // bound: one step per part of the path, whose bytes `work` counts for the caller to charge
    while (true) {
        size_t dot = path.find('.', start);
        size_t end = dot == std::string::npos ? path.size() : dot;
        if (end == start) return nullptr;
        std::string part = path.substr(start, end - start);
        auto it = index.nodes[at].children.find(part);
        if (it == index.nodes[at].children.end()) {
            const auto next = static_cast<uint32_t>(index.nodes.size());
            index.nodes[at].children.emplace(std::move(part), next);
            index.nodes.emplace_back();
            at = next;
        } else {
            at = it->second;
        }
        if (dot == std::string::npos) return &index.nodes[at];
        start = dot + 1;
    }
}

}  // namespace

JsonDecoder::PathIndex* JsonDecoder::ArrayData::indexInStep() const {
    PathIndex* index = cache.index.get();
    if (index && index->changes == changes && index->stateCount == states.size() &&
        index->levelCount == levels.size())
        return index;
    return nullptr;
}

// Brings an index that was in step before a change of `path` in step again: the path's node
// takes the entry as it is now. Map entries stay in place while others come and go.
void JsonDecoder::ArrayData::stepIndex(const std::string& path, PathIndex* index) {
    if (!index) return;
    uint64_t work = 0;
    if (PathIndex::Node* n = indexNode(*index, path, work)) {
        auto s = states.find(path);
        n->state = s == states.end() ? nullptr : &s->second;
        auto l = levels.find(path);
        n->level = l == levels.end() ? nullptr : &l->second;
    }
    index->changes = changes;
    index->stateCount = states.size();
    index->levelCount = levels.size();
}

const JsonDecoder::PathIndex& JsonDecoder::ArrayData::index(uint64_t& work) const {
    PathIndex* index = cache.index.get();
    if (index && index->changes == changes && index->stateCount == states.size() &&
        index->levelCount == levels.size())
        return *index;
    cache.index = std::make_unique<PathIndex>();
    index = cache.index.get();
    index->nodes.emplace_back();
    index->changes = changes;
    index->stateCount = states.size();
    index->levelCount = levels.size();
    // bound: the table's entries, whose bytes `work` counts for the caller to charge
    for (const auto& [path, flags] : states) {
        if (PathIndex::Node* n = indexNode(*index, path, work)) n->state = &flags;
    }
    // bound: the table's entries, whose bytes `work` counts for the caller to charge
    for (const auto& [path, level] : levels) {
        if (PathIndex::Node* n = indexNode(*index, path, work)) {
            n->level = &level;
        }
    }
    return *index;
}

JsonDecoder::ParentWalk::ParentWalk(const ArrayData& a, const std::string& parents, uint64_t& work)
    : mWork(work) {
    // Whether `path` is one of the parents: their joined text up to a dot or its end.
    auto isParent = [&](const std::string& path) {
        mWork += std::min(path.size(), parents.size());
        return !path.empty() && path.size() <= parents.size() &&
               parents.compare(0, path.size(), path) == 0 &&
               (path.size() == parents.size() || parents[path.size()] == '.');
    };
    // bound: a table and its base, two at most (only a 1.12 array has a base, the legacy table)
    for (const ArrayData* t = &a; t; t = t->base) {
        Table& table = mTables.emplace_back();
        if (t->states.size() + t->levels.size() > kScannedEntries) {
            table.index = &t->index(work);
        } else {
            // In key order, parents of one path come shortest first.
            // bound: at most kScannedEntries (66) entries, whose bytes mWork counts
            for (const auto& [path, flags] : t->states)
                if (isParent(path)) table.states.push_back({path.size(), &flags});
            // bound: at most kScannedEntries (66) entries, whose bytes mWork counts
            for (const auto& [path, level] : t->levels)
                if (isParent(path)) table.levels.push_back({path.size(), level});
        }
    }
}

void JsonDecoder::ParentWalk::step(const std::string& part) {
    mLength += (mLength == 0 ? 0 : 1) + part.size();
    // bound: two tables at most
    for (size_t i = 0; i < mTables.size(); ++i) {
        Table& t = mTables[i];
        if (!t.index) {
            // bound: the entries picked out once for the walk, each passed once over its parts
            while (t.nextState < t.states.size() && t.states[t.nextState].first < mLength)
                ++t.nextState;
            // bound: the entries picked out once for the walk, each passed once over its parts
            while (t.nextLevel < t.levels.size() && t.levels[t.nextLevel].first < mLength)
                ++t.nextLevel;
            continue;
        }
        if (t.at == kOff) continue;
        mWork += part.size();
        const auto& children = t.index->nodes[t.at].children;
        auto it = children.find(part);
        t.at = it == children.end() ? kOff : it->second;
    }
}

const JsonDecoder::Flags* JsonDecoder::ParentWalk::state() const {
    // bound: two tables at most
    for (size_t i = 0; i < mTables.size(); ++i) {
        const Table& t = mTables[i];
        if (!t.index) {
            if (t.nextState < t.states.size() && t.states[t.nextState].first == mLength)
                return t.states[t.nextState].second;
        } else if (t.at != kOff && t.index->nodes[t.at].state) {
            return t.index->nodes[t.at].state;
        }
    }
    return nullptr;
}

uint8_t JsonDecoder::ParentWalk::level() const {
    // bound: two tables at most
    for (size_t i = 0; i < mTables.size(); ++i) {
        const Table& t = mTables[i];
        if (!t.index) {
            if (t.nextLevel < t.levels.size() && t.levels[t.nextLevel].first == mLength)
                return t.levels[t.nextLevel].second;
        } else if (t.at != kOff && t.index->nodes[t.at].level) {
            return *t.index->nodes[t.at].level;
        }
    }
    return 0;
}

bool JsonDecoder::PathData::isNewNode(const std::string& prefix) const {
    return plusMarker && plusPosition == prefix.size() && startsWith(path, prefix);
}

JsonDecoder::JsonDecoder(std::weak_ptr<KflDescriptor> registry, bool enumsAsNumbers)
    : DecoderBase(std::move(registry), enumsAsNumbers) {}

bool JsonDecoder::handleDescriptor(const unsigned char* data, size_t size) {
    auto r = registry();
    if (!r) return false;
    const bool hasId = data && size >= 2;
    // The generations around this change and the descriptors it swapped, read with it.
    KflDescriptor::Change change;
    change.generationBefore = change.generationAfter = r->generation();
    bool registered = r->parseDescriptor(data, size, &change);
    // Changes made by other users of a shared registry are not seen one by one.
    if (change.generationBefore != mKnownGeneration) mLegacyStale = true;
    DescriptorPtr before = hasId ? change.before : nullptr;
    DescriptorPtr after = hasId ? change.after : nullptr;
    if (hasId && !mLegacyStale && !sameForArrayTable(before, after)) {
        mLegacyPending.emplace_back(std::move(before), std::move(after));
        // Past this many the table is derived again when next read, as before.
        if (mLegacyPending.size() > kMaxLegacyPending) {
            mLegacyPending.clear();
            mLegacyStale = true;
        }
    }
    mKnownGeneration = change.generationAfter;
    if (registered) mDescriptorsChanged = true;
    return registered;
}

// Deriving and updating the pre-1.13 array table is the decode's work too, past its first
// table (derived from the registry as it was registered, which may hold descriptors of
// earlier messages and paid for them then): a message redefining descriptors between data
// chunks pays for the entries each redefinition touches, and one that makes the whole table
// derived again and again ends at the meter's budget.
void JsonDecoder::chargeLegacyWork(uint64_t before) {
    if (mLegacyTableBuilds == 0) return;
    mMeter.charge(mLegacyTable.work() - before);
}

// Takes the descriptors replaced since the last data chunk into the table one by one.
void JsonDecoder::updateLegacyArrays() {
    std::vector<std::string> added, removed;
    std::vector<std::pair<DescriptorPtr, DescriptorPtr>> pending;
    pending.swap(mLegacyPending);
    for (const auto& [before, after] : pending) {
        mMeter.charge();
        const uint64_t work = mLegacyTable.work();
        bool kept = mLegacyTable.update(before, after, added, removed);
        chargeLegacyWork(work);
        if (!kept) {
            rebuildLegacyArrays();
            return;
        }
        if (added.empty() && removed.empty()) continue;
        // An open 1.12 array keeps the table it began with: a copy, charged as table work so
        // that arrays opened and changed under again and again end the decode.
        if (mKbem112Array.base) {
            mMeter.charge(mLegacyArrays.states.size() + mLegacyArrays.levels.size());
            // bound: the entries of the table, charged just above
            for (const auto& [path, flags] : mLegacyArrays.states)
                mKbem112Array.states.emplace(path, flags);
            // bound: the entries of the table, charged just above
            for (const auto& [path, level] : mLegacyArrays.levels)
                mKbem112Array.levels.emplace(path, level);
            mKbem112Array.base = nullptr;
        }
        mMeter.charge(removed.size() + added.size());
        // bound: the keys the update named, charged just above
        for (const auto& key : removed) mLegacyArrays.erase(key);
        // bound: the keys the update named, charged just above
        for (const auto& key : added) mLegacyArrays.set(key, false, 1);
        added.clear();
        removed.clear();
    }
    mLegacyPending.clear();
}

void JsonDecoder::rebuildLegacyArrays() {
    auto r = registry();
    mKnownGeneration = r ? r->generation() : 0;
    mLegacyVersion = r ? r->version() : 0;
    mLegacyStale = false;
    mLegacyPending.clear();
    // An open 1.12 array keeps the table it began with.
    if (mKbem112Array.base) {
        mMeter.charge(mLegacyArrays.states.size() + mLegacyArrays.levels.size());
        // bound: the entries of the table, charged just above
        for (const auto& [path, flags] : mLegacyArrays.states)
            mKbem112Array.states.emplace(path, flags);
        // bound: the entries of the table, charged just above
        for (const auto& [path, level] : mLegacyArrays.levels)
            mKbem112Array.levels.emplace(path, level);
        mKbem112Array.base = nullptr;
    }
    const uint64_t work = mLegacyTable.work();
    mLegacyTable.build(r);
    chargeLegacyWork(work);
    ++mLegacyTableBuilds;
    mLegacyArrays = ArrayData();
    if (mLegacyTableBuilds > 1) mMeter.charge(mLegacyTable.table().size());
    // bound: the entries of the table, charged just above past the first table
    for (const auto& entry : mLegacyTable.table()) mLegacyArrays.set(entry.first, false, 1);
}

void JsonDecoder::get(std::ostream& out) {
    documentChanged();
    sjson::write(mRoot, out);
    if (mRoot.type() == sjson::Value::Type::Array)
        mRoot.getArray().clear();
    else if (mRoot.type() == sjson::Value::Type::Object)
        mRoot.getObject().clear();
}

void JsonDecoder::get(std::ostream& out, bool embedNodes) {
    // The other overload moves the epoch on: no walk comes between.
    if (embedNodes) TimelineJsonFormatter::embedNodes(mRegistry, mRoot);
    // bound: the other overload, which does not call back
    get(out);
}

sjson::Value JsonDecoder::toJsonValue(const Value& v) {
    switch (v.type()) {
        case Value::STRING:
            return sjson::Value(v.get_str());
        case Value::BOOL:
            return sjson::Value(v.get_bool());
        case Value::UINT8:
        case Value::UINT16:
        case Value::UINT32:
        case Value::UINT64:
            return sjson::Value(v.cast_value<unsigned long long>());
        case Value::INT8:
        case Value::INT16:
        case Value::INT32:
        case Value::INT64:
            return sjson::Value(v.cast_value<long long>());
        case Value::FLOAT:
        case Value::DOUBLE:
            return sjson::Value(v.cast_value<double>());
        default:
            return sjson::Value();
    }
}

size_t JsonDecoder::addChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                             size_t available) {
    if (mDescriptorsChanged && !(arraySupport() & 4)) {
        auto r = registry();
        if (mLegacyStale || !r || r->generation() != mKnownGeneration ||
            r->version() != mLegacyVersion)
            rebuildLegacyArrays();
        else
            updateLegacyArrays();
        mDescriptorsChanged = false;
    }
    if (!d) return 0;
    // Counted arrays of groups of counted arrays multiply their work; what one value of a
    // chunk may cost is bounded by the bytes it could hold.
    ChunkScope scope(*this);
    if (!scope.admitted()) {
        if (scope.tooDeep())
            KBEM_LOG(LOG_LEVEL_ERROR, "JsonDecoder::addChunk: descriptors nested too deep (id:%d)",
                     d->id);
        return 0;
    }
    return dispatchChunk(d, data, size, available);
}

size_t JsonDecoder::dispatchChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                                  size_t available) {
    switch (d->type) {
        case PathDescriptor::GROUP:
            return handleNestedGroupChunk(d, data, size, available);
        case PathDescriptor::ALIAS_OPENING:
            return handleAliasOpeningChunk(d, data, size, available);
        case PathDescriptor::ALIAS_CLOSING:
            return handleAliasClosingChunk(d, data, size, available);
        case PathDescriptor::ARRAY_OPENING:
        case PathDescriptor::NAMED_ARRAY_OPENING:
            return handleArrayOpeningChunk(d, data, size, available);
        case PathDescriptor::ARRAY_CLOSING:
            return handleArrayClosingChunk(d, size);
        case PathDescriptor::ARRAY_SEPARATOR:
            return handleArraySeparatorChunk(size);
        default:
            return handleDataChunk(d, data, size, available, true);
    }
}

size_t JsonDecoder::handleDataChunk(const PathDescriptor* d, const unsigned char* data,
                                    int64_t size, size_t available, bool withValue) {
    size_t consumed = 0;
    if (!withValue) {
        handleChunkPath(d, resolveAlias(d), false, sjson::Value());
        return consumed;
    }
    Value v = getValueFromChunk(d, data, size, available, consumed);
    if (d->baseOnly) return consumed;
    const sjson::Value j = toJsonValue(v);
    if (placeByKeptPlacement(d, j)) return consumed;
    handleChunkPath(d, resolveAlias(d), true, j);
    return consumed;
}

// Values of one descriptor repeat under the same open arrays, sample after sample: the
// placement worked out for the first is kept and replayed for the others, with the same
// charges and the same document steps as working it out again would make.
bool JsonDecoder::placeByKeptPlacement(const PathDescriptor* d, const sjson::Value& j) {
    if (!mKeepPlacements || !d || !mAliases.empty()) return false;
    // With no array open, or under open arrays of 1.13. The key below tells the two apart: the
    // support, and the innermost array's serial, 0 with none open (serials start at 1).
    const uint8_t level = resolveArrayLevel();
    if (level != 0 && level != 4) return false;
    std::shared_ptr<KflDescriptor> locked;
    const KflDescriptor* r = chunkRegistry();
    if (!r) {
        locked = registry();
        r = locked.get();
    }
    if (!r) return false;
    const uint64_t generation = r->generation();
    const uint64_t arraySerial = mOpenArrays.empty() ? 0 : mOpenArrays.back().serial;
    const uint8_t support = arraySupport();
    uint64_t newItems = 0;
    // bound: the open arrays, at most kMaxNesting (32)
    for (size_t i = 0; i < mOpenArrays.size(); ++i)
        if (mOpenArrays[i].newItem) newItems |= uint64_t{1} << i;
    auto found = mKeptPlacements.find(d);
    KeptPlacement* kept = found != mKeptPlacements.end() ? &found->second : nullptr;
    if (kept && kept->valid && kept->generation == generation &&
        kept->arraySerial == arraySerial && kept->newItems == newItems &&
        kept->support == support) {
        const KeptPlacement& k = *kept;
        if (k.refused) {
            mMeter.charge(k.resolveWork);
            KBEM_LOG(LOG_LEVEL_ERROR, "JsonDecoder::handleChunkPath: path too long (id:%d)",
                     d->id);
            return true;
        }
        mMeter.charge(k.resolveWork + k.placeWork);
        // The open arrays the value passed through no longer wait for a new item.
        // bound: at most the open arrays, kMaxNesting (32)
        for (size_t i = 0; i < k.walked; ++i)
            mOpenArrays[mOpenArrays.size() - 1 - i].newItem = false;
        mPathParts += k.pathParts;
        mPrefixBytes += k.prefixBytes;
        mLookupBytes += k.lookupBytes;
        applyPlacement(k.plan, true, j, &kept->walkEnd);
        return true;
    }
    // Worked out into the descriptor's entry (its room reused), a new one while the table has
    // room, or else one that is not kept: once the table is full, the descriptors in it stay.
    KeptPlacement* k = &mUnkeptPlacement;
    if (kept) {
        k = kept;
    } else if (mKeptPlacements.size() < kMaxKeptPlacements) {
        k = &mKeptPlacements[d];
    }
    k->valid = false;
    k->walked = 0;
    k->refused = false;
    const uint64_t spent = mMeter.spent();
    const uint64_t parts = mPathParts, prefixBytes = mPrefixBytes, lookupBytes = mLookupBytes;
    // With no alias open, the descriptor's own path; the rules of the open arrays as
    // handleChunkPath applies them.
    PathData p = resolveAlias(d);
    ArrayData scratch;
    if (level == 4) resolveKbem113Array(d, p, scratch, &k->walked);
    k->resolveWork = mMeter.spent() - spent;
    if (p.path.size() > kMaxPathLength) {
        KBEM_LOG(LOG_LEVEL_ERROR, "JsonDecoder::handleChunkPath: path too long (id:%d)", d->id);
        k->refused = true;
    } else {
        planPlacement(p, true, scratch, k->plan);
        k->placeWork = mMeter.spent() - spent - k->resolveWork;
        k->pathParts = mPathParts - parts;
        k->prefixBytes = mPrefixBytes - prefixBytes;
        k->lookupBytes = mLookupBytes - lookupBytes;
        k->walkEnd = WalkEnd();
        if (k != &mUnkeptPlacement && k->plan.steps.size() <= kMaxKeptSteps)
            k->walkEnd.walk = walkName(k->plan);
        applyPlacement(k->plan, true, j, &k->walkEnd);
        if (k->plan.steps.size() > kMaxKeptSteps) {
            // Not kept, nor the room it took.
            if (k != &mUnkeptPlacement) mKeptPlacements.erase(d);
            return true;
        }
    }
    k->generation = generation;
    k->arraySerial = arraySerial;
    k->newItems = newItems;
    k->support = support;
    k->valid = true;
    return true;
}

size_t JsonDecoder::handleNestedGroupChunk(const PathDescriptor* g, const unsigned char* data,
                                           int64_t size, size_t available) {
    if (size == 0 || g->groupIds.empty()) return 0;
    auto r = registry();
    size_t total = 0;
    for (uint16_t id : g->groupIds) {
        mMeter.charge();
        DescriptorPtr m = r ? r->getDescriptor(id) : nullptr;
        size_t left = available - std::min(total, available);
        if (m && memberWidth(*m) > left) return size < 0 ? available : static_cast<size_t>(size);
        total += addChunk(m.get(), data ? data + std::min(total, available) : nullptr, -1, left);
        if (size >= 0 && total > static_cast<size_t>(size)) return static_cast<size_t>(size);
    }
    return std::min(total, available);
}

JsonDecoder::PathData JsonDecoder::resolveAlias(const PathDescriptor* d) const {
    const PathDescriptor* t = d->reference ? d->reference.get() : d;
    PathData p{t->path, t->plusMarker, t->plusPosition};
    for (auto it = mAliases.rbegin(); it != mAliases.rend(); ++it) {
        mMeter.charge(1 + p.path.size() / kBytesPerStep);
        const std::string& target = it->first;
        const std::string& name = it->second;
        if (!startsWithPart(p.path, name)) break;
        p.path.replace(0, name.size(), target);
        if (p.plusMarker) {
            if (p.plusPosition < name.size()) {
                p.plusMarker = false;
                p.plusPosition = 0;
            } else {
                p.plusPosition = p.plusPosition + target.size() - name.size();
            }
        }
        if (p.path.size() > kMaxPathLength) break;
    }
    return p;
}

size_t JsonDecoder::handleAliasOpeningChunk(const PathDescriptor* d, const unsigned char* data,
                                            int64_t size, size_t available) {
    size_t consumed = handleDataChunk(d, data, size, available, false);
    const PathDescriptor* t = d->reference ? d->reference.get() : d;
    openAlias(t->path, t->aliasName);
    return consumed;
}

size_t JsonDecoder::handleAliasClosingChunk(const PathDescriptor* d, const unsigned char* data,
                                            int64_t size, size_t available) {
    size_t consumed = 0;
    sjson::Value j = toJsonValue(getValueFromChunk(d, data, size, available, consumed));
    if (!mAliases.empty()) {
        unsigned n = static_cast<uint16_t>(j.getInt64());  // a non-integer closer throws
        // bound: at most kMaxNesting (32) aliases open
        for (unsigned i = 0; i < n && !mAliases.empty(); ++i) mAliases.pop_back();
    }
    return consumed;
}

void JsonDecoder::handleChunkPath(const PathDescriptor* d, PathData p, bool withValue,
                                  const sjson::Value& j) {
    ArrayData scratch;
    const ArrayData& a = resolveArray(d, p, scratch);
    if (p.path.size() > kMaxPathLength) {
        KBEM_LOG(LOG_LEVEL_ERROR, "JsonDecoder::handleChunkPath: path too long (id:%d)",
                 d ? d->id : 0);
        return;
    }
    // bound: the other overload, which does not call back
    handleChunkPath(d, p, withValue, j, a);
}

void JsonDecoder::handleChunkPath(const PathDescriptor*, const PathData& p, bool withValue,
                                  const sjson::Value& j, const ArrayData& a) {
    // Each step taken as it is worked out.
    sjson::Value* node = &mRoot;
    const std::string* part = nullptr;
    DocumentChange change(mDocumentEpoch);
    walkPlacement(
        p, withValue, a, mScratchPlacement, [&](const std::string& s) { part = &s; },
        [&](bool newElement, unsigned level, unsigned levelCount, bool force) {
            ++mWalkSteps;
            node = &getNode(*node, *part, newElement, level, levelCount, force, change);
        });
    finishPlacement(*node, mScratchPlacement, withValue, j);
}

void JsonDecoder::planPlacement(const PathData& p, bool withValue, const ArrayData& a,
                                Placement& plan) {
    // The parts' strings are kept from the placement before and written over, as a path of
    // many parts is placed value after value.
    size_t partCount = 0;
    plan.steps.clear();
    walkPlacement(
        p, withValue, a, plan,
        [&](const std::string& part) {
            if (partCount < plan.parts.size())
                plan.parts[partCount].assign(part);
            else
                plan.parts.push_back(part);
            ++partCount;
        },
        [&](bool newElement, unsigned level, unsigned levelCount, bool force) {
            plan.steps.push_back({static_cast<uint32_t>(partCount - 1),
                                  static_cast<uint8_t>(level), static_cast<uint8_t>(levelCount),
                                  newElement, force});
        });
}

template <typename Part, typename Step>
void JsonDecoder::walkPlacement(const PathData& p, bool withValue, const ArrayData& a,
                                Placement& plan, Part&& addPart, Step&& step) {
    std::string& key = plan.key;
    key.clear();
    std::string parent;
    if (!withValue || (a.hasStates() && a.valueArray)) {
        parent = p.path;
    } else {
        size_t dot = p.path.rfind('.');
        if (dot == std::string::npos) {
            key = p.path;
        } else {
            key = p.path.substr(dot + 1);
            parent = p.path.substr(0, dot);
        }
    }
    bool pending = p.isNewNode("");
    const Flags* rootFlags = a.state("");
    bool rootIsArray = rootFlags != nullptr;
    bool arrayHere = rootIsArray;
    // The steps through the document are handed on, each a getNode on the node the one before
    // gave, on the part handed on last.
    if (!parent.empty()) {
        // Grown in place, and every question about it answered from the part just added: a
        // path may have hundreds of parts.
        std::string prefix;
        prefix.reserve(parent.size());
        // Whether `prefix` still begins p.path.
        bool onPath = true;
        const size_t lastDot = p.path.rfind('.');
        // The parents joined without empty parts: the parent itself unless it has one.
        std::string parents;
        const bool emptyPart =
            parent.front() == '.' || parent.back() == '.' ||
            std::adjacent_find(parent.begin(), parent.end(), [](char a, char b) {
                return a == '.' && b == '.';
            }) != parent.end();
        if (emptyPart) {
            parents.reserve(parent.size());
            // bound: one step per part of the parent, which the walk below charges part by part
            for (size_t from = 0; from <= parent.size();) {
                size_t dot = std::min(parent.find('.', from), parent.size());
                if (dot > from) {
                    if (!parents.empty()) parents += '.';
                    parents.append(parent, from, dot - from);
                }
                from = dot + 1;
            }
        }
        const uint64_t lookedUp = mLookupBytes;
        ParentWalk walk(a, emptyPart ? parents : parent, mLookupBytes);
        mMeter.charge((mLookupBytes - lookedUp) / kBytesPerStep);
        bool skipNext = false;
        size_t start = 0;
        // One part at a time, its text held in one string that each part reuses.
        std::string component;
        while (start <= parent.size()) {
            // Each part costs a lookup in the tree and in the array tables: a path of hundreds
            // of parts repeated for every value of a few bytes ends at the meter's budget.
            mMeter.charge();
            ++mPathParts;
            size_t dot = parent.find('.', start);
            component.assign(parent, start,
                             dot == std::string::npos ? std::string::npos : dot - start);
            start = dot == std::string::npos ? parent.size() + 1 : dot + 1;
            if (component.empty()) continue;
            const size_t grownFrom = prefix.size();
            if (!prefix.empty()) prefix += '.';
            prefix += component;
            // With no empty part the prefix is the parent's beginning, so p.path's too.
            onPath = onPath && (!emptyPart ||
                                (p.path.size() >= prefix.size() &&
                                 p.path.compare(grownFrom, prefix.size() - grownFrom, prefix,
                                                grownFrom, prefix.size() - grownFrom) == 0));
            walk.step(component);
            mPrefixBytes += component.size() + 1;
            if (skipNext) {
                skipNext = false;
                arrayHere = false;
                continue;
            }
            addPart(component);
            bool g = p.plusMarker && p.plusPosition == prefix.size() && onPath;
            const Flags* state = walk.state();
            arrayHere = state != nullptr;
            if (!arrayHere) {
                step(pending, 0, 0, false);
                pending = g;
                continue;
            }
            uint8_t level = walk.level();
            if (level == 1) {
                // No dot past the part after this one: the value's key follows it directly.
                bool f = g && p.path.size() > prefix.size() + 1 &&
                         (lastDot == std::string::npos || lastDot < prefix.size() + 1);
                step(g, 1, 1, f);
                if (prefix.size() < parent.size()) pending = g;
                skipNext = true;
            } else if (level == 2) {
                step(g, 1, 1, false);
                pending = g;
            } else if (level == 4) {
                const auto& flags = *state;
                unsigned n = static_cast<unsigned>(flags.size());
                // bound: a flag per open array, at most kMaxNesting (32)
                for (unsigned i = 1; i <= n; ++i) step(flags[n - i], i, n, flags[n - i]);
                pending = g;
            }
        }
    } else if (rootIsArray && (arraySupport() & 4)) {
        const auto& flags = *rootFlags;
        unsigned n = static_cast<unsigned>(flags.size());
        static const std::string kRoot;
        addPart(kRoot);
        // bound: a flag per open array, at most kMaxNesting (32)
        for (unsigned i = 1; i <= n; ++i) step(flags[n - i], i, n, flags[n - i]);
    }
    plan.arrayHere = arrayHere;
    plan.pending = pending;
    plan.newItem = a.newItem;
    plan.valueArray = a.valueArray;
}

void JsonDecoder::applyPlacement(const Placement& plan, bool withValue, const sjson::Value& j,
                                 WalkEnd* end) {
    sjson::Value* node = nullptr;
    if (end && end->node && end->epoch == mDocumentEpoch) {
        // The walk changed nothing when last taken, nor has anything moved it since.
        node = end->node;
    } else if (end && end->walk != 0 && mLastWalk.walk == end->walk &&
               mLastWalk.epoch == mDocumentEpoch) {
        // Another placement of the same steps walked them so, and nothing has moved since.
        node = mLastWalk.node;
        end->node = node;
        end->epoch = mDocumentEpoch;
    } else {
        DocumentChange change(mDocumentEpoch);
        node = &mRoot;
        // bound: the steps of the placement, each charged to the meter when it was worked out
        for (const Placement::Step& s : plan.steps) {
            ++mWalkSteps;
            node = &getNode(*node, plan.parts[s.part], s.newElement, s.level, s.levelCount,
                            s.force, change);
        }
        if (end) {
            const uint64_t walk = end->walk;
            *end = change.touched ? WalkEnd{nullptr, 0, walk} : WalkEnd{node, mDocumentEpoch, walk};
            if (!change.touched && walk != 0) mLastWalk = *end;
        }
    }
    finishPlacement(*node, plan, withValue, j);
}

uint64_t JsonDecoder::walkName(const Placement& plan) {
    std::string steps;
    // bound: the steps of a kept placement, at most kMaxKeptSteps, each charged when planned
    for (const Placement::Step& s : plan.steps) {
        const std::string& part = plan.parts[s.part];
        const uint32_t size = static_cast<uint32_t>(part.size());
        steps.append(reinterpret_cast<const char*>(&size), sizeof size);
        steps += part;
        steps += static_cast<char>(s.level);
        steps += static_cast<char>(s.levelCount);
        steps += static_cast<char>(s.newElement);
        steps += static_cast<char>(s.force);
    }
    if (mWalkNames.size() >= kMaxWalkNames && !mWalkNames.count(steps)) mWalkNames.clear();
    auto [it, added] = mWalkNames.emplace(std::move(steps), mNextWalkName);
    if (added) ++mNextWalkName;
    return it->second;
}

void JsonDecoder::finishPlacement(sjson::Value& node, const Placement& plan, bool withValue,
                                  const sjson::Value& j) {
    static const std::string kNoKey;
    DocumentChange change(mDocumentEpoch);
    if (withValue) {
        bool forceNew = plan.pending || plan.newItem || plan.valueArray || mSeparatorSeen;
        // A value that takes a new place in the document keeps it and its member's name.
        if (addValueToJson(j, node, plan.newItem ? kNoKey : plan.key, plan.arrayHere, forceNew,
                           change))
            mMeter.keep(2 * sizeof(sjson::Value) + plan.key.size());
    } else if ((plan.pending && !plan.valueArray) || mSeparatorSeen) {
        addEmptyToJson(node, plan.key, change);
    }
    mSeparatorSeen = false;
}

sjson::Value& JsonDecoder::getNode(sjson::Value& node, const std::string& key, bool newElement,
                                   unsigned level, unsigned levelCount, bool forceElement,
                                   DocumentChange& change) {
    using Type = sjson::Value::Type;
    switch (node.type()) {
        case Type::Object: {
            auto& members = node.getObject();
            auto it = members.find(key);
            if (it == members.end()) {
                change.added();
                return members[key] = level != 0 ? sjson::Value(sjson::Array{})
                                                 : sjson::Value(sjson::Object{});
            }
            if (it->second.type() == Type::Array || it->second.type() == Type::Object)
                return it->second;
            if (it->second.isNull() && level != 0) {
                change.moved();
                it->second = sjson::Value(sjson::Array{sjson::Value()});
                return it->second;
            }
            return node;
        }
        case Type::Null:
            change.moved();
            if (level != 0 && !key.empty()) {
                node = objectWith(key, sjson::Value(sjson::Array{}));
                return node.getObject()[key];
            }
            if (level != 0) {
                node = sjson::Value(sjson::Array{});
                return node;
            }
            node = objectWith(key, sjson::Value(sjson::Object{}));
            return node.getObject()[key];
        case Type::Array: {
            auto& items = node.getArray();
            if (level == 1 && !newElement && key.empty()) return node;
            if (level >= 2 && !newElement) {
                if (items.empty()) {
                    change.moved();
                    items.emplace_back(sjson::Object{});
                }
                return items.back();
            }
            if (level == 0 || (level == 1 && levelCount == 1)) {
                if (items.empty() || (newElement && (level == 0 || forceElement))) {
                    change.moved();
                    items.emplace_back(sjson::Object{});
                }
                if (items.back().type() != Type::Object) {
                    change.logged();
                    KBEM_LOG(LOG_LEVEL_DEBUG, "JsonDecoder::getNode: Failed to get node for %s",
                             key.c_str());
                    return node;
                }
                auto& last = items.back().getObject();
                auto it = last.find(key);
                if (it == last.end()) {
                    change.added();
                    return last[key] = level != 0 ? sjson::Value(sjson::Array{})
                                                  : sjson::Value(sjson::Object{});
                }
                return it->second;
            }
            change.moved();
            items.emplace_back(sjson::Array{});
            return items.back();
        }
        default:
            change.logged();
            KBEM_LOG(LOG_LEVEL_DEBUG, "JsonDecoder::getNode: not supported type in node  %s",
                     key.c_str());
            return node;
    }
}

namespace {

// Sets `key` of `members` to `j`, and tells `change` what kind of change it was.
bool assignMember(sjson::Object& members, const std::string& key, const sjson::Value& j,
                  JsonDecoder::DocumentChange& change) {
    auto at = members.lower_bound(key);
    if (at == members.end() || members.key_comp()(key, at->first)) {
        change.added();
        members.emplace_hint(at, key, j);
        return true;
    }
    change.assigned(at->second, j);
    at->second = j;
    return false;
}

}  // namespace

void JsonDecoder::DocumentChange::assigned(const sjson::Value& before, const sjson::Value& after) {
    using Type = sjson::Value::Type;
    auto plain = [](const sjson::Value& v) {
        return v.type() != Type::Null && v.type() != Type::Array && v.type() != Type::Object;
    };
    if (plain(before) && plain(after))
        touched = true;
    else
        moved();
}

bool JsonDecoder::addValueToJson(const sjson::Value& j, sjson::Value& node, const std::string& key,
                                 bool parentIsArray, bool forceNew, DocumentChange& change) {
    using Type = sjson::Value::Type;
    if (key == KflDescriptor::KFL_EXPLICIT_TAG) return false;
    switch (node.type()) {
        case Type::Null:
            change.moved();
            node =
                parentIsArray ? sjson::Value(sjson::Array{objectWith(key, j)}) : objectWith(key, j);
            return true;
        case Type::Array: {
            auto& items = node.getArray();
            if (items.empty() && j.isNull()) {
                change.moved();
                if (key.empty()) {
                    node = sjson::Value();
                    return false;
                }
                items.push_back(objectWith(key, j));
                return true;
            }
            if (!key.empty()) {
                if (items.empty() || forceNew) {
                    change.moved();
                    items.push_back(objectWith(key, j));
                    return true;
                }
                if (items.back().type() == Type::Object)
                    return assignMember(items.back().getObject(), key, j, change);
                return false;
            }
            change.moved();
            items.push_back(j);
            return true;
        }
        case Type::Object: {
            auto& members = node.getObject();
            if (!forceNew) return assignMember(members, key, j, change);
            auto it = members.find(key);
            if (it == members.end()) {
                change.moved();
                node = objectWith(key, j);
            } else if (it->second.type() == Type::Array) {
                change.moved();
                it->second.getArray().push_back(j);
                return true;
            }
            return false;
        }
        default:
            change.logged();
            KBEM_LOG(LOG_LEVEL_DEBUG, "JsonDecoder::addValueToJson: not supported type");
            return false;
    }
}

void JsonDecoder::addEmptyToJson(sjson::Value& node, const std::string& key,
                                 DocumentChange& change) {
    if (node.type() == sjson::Value::Type::Object && !key.empty()) {
        assignMember(node.getObject(), key, sjson::Value(sjson::Object{}), change);
    } else if (node.type() == sjson::Value::Type::Array) {
        change.moved();
        node.getArray().emplace_back(sjson::Object{});
    }
}

// Array rules

const JsonDecoder::ArrayData& JsonDecoder::resolveArray(const PathDescriptor* d, PathData& p,
                                                        ArrayData& scratch) {
    switch (resolveArrayLevel()) {
        case 2:
            return resolveKbem112Array(p);
        case 4:
            resolveKbem113Array(d, p, scratch);
            return scratch;
        case 1:
            return resolvePreKbem112Array(p);
        default:
            return scratch;
    }
}

const JsonDecoder::ArrayData& JsonDecoder::resolvePreKbem112Array(const PathData& p) {
    const auto& table = mLegacyTable.table();
    auto it = table.find(p.path);
    mLegacyArrays.valueArray = it != table.end() && it->second.empty();
    size_t dot = p.path.rfind('.');
    std::string parent = dot == std::string::npos ? std::string() : p.path.substr(0, dot);
    mLegacyArrays.newItem = !parent.empty() && p.plusMarker && p.plusPosition == parent.size() &&
                            mLegacyArrays.states.count(parent) > 0;
    return mLegacyArrays;
}

const JsonDecoder::ArrayData& JsonDecoder::resolveKbem112Array(const PathData& p) {
    if (!mKbem112Array.states.empty()) return mKbem112Array;
    ArrayData& r = mKbem112Array;
    std::string arrayPath;
    if (p.plusMarker) {
        r.base = &mLegacyArrays;
        if (p.plusPosition != 0) {
            arrayPath = p.path.substr(0, p.plusPosition);
        } else {
            size_t dot = p.path.find('.');
            arrayPath = dot == std::string::npos ? std::string() : p.path.substr(0, dot);
        }
    } else {
        r.valueArray = true;
        arrayPath = p.path;
    }
    r.set(arrayPath, false, 2);
    return r;
}

void JsonDecoder::resolveKbem113Array(const PathDescriptor* d, PathData& p, ArrayData& r,
                                      size_t* walked) {
    static const std::string kNoPath;
    uint16_t id = d ? d->id : 0;
    for (auto e = mOpenArrays.rbegin(); e != mOpenArrays.rend(); ++e) {
        mMeter.charge(1 + p.path.size() / kBytesPerStep);
        if (!e->itemPath.empty()) {
            if (startsWithPart(p.path, e->itemPath) || p.path == e->itemPath) {
                r.valueArray = p.path == e->itemPath;
                p.path.replace(0, e->itemPath.size(), e->arrayPath);
                r.update(e->itemPath, e->arrayPath, e->newItem);
            } else if (p.path == e->arrayPath) {
                r.set(e->arrayPath, e->newItem, 4);
            } else {
                break;
            }
            if (p.plusMarker) {
                int64_t pos = static_cast<int64_t>(p.plusPosition) +
                              static_cast<int64_t>(e->arrayPath.size()) -
                              (p.plusPosition != 0 ? static_cast<int64_t>(e->itemPath.size()) : 0);
                p.plusPosition = static_cast<uint64_t>(std::max<int64_t>(pos, 0));
            }
        } else {
            if (e->itemGroupIds.empty()) break;
            if (std::find(e->itemGroupIds.begin(), e->itemGroupIds.end(), id) !=
                e->itemGroupIds.end()) {
                DescriptorPtr m;
                if (auto reg = registry()) m = reg->getDescriptor(id);
                const std::string& memberPath =
                    !m ? kNoPath : m->reference ? m->reference->path : m->path;
                p.path = e->descriptorPath + "." + p.path;
                id = e->descriptorId;
                r.update(memberPath, e->arrayPath, e->newItem);
            } else if (p.path == e->arrayPath) {
                r.set(e->arrayPath, e->newItem, 4);
            } else {
                break;
            }
            if (p.plusMarker)
                p.plusPosition =
                    e->descriptorPath.size() + p.plusPosition + (p.plusPosition != 0 ? 1 : 0);
        }
        e->newItem = false;
        if (walked) ++*walked;
        if (p.plusPosition >= p.path.size()) {
            p.plusMarker = false;
            p.plusPosition = 0;
        }
    }
}

size_t JsonDecoder::handleArrayOpeningChunk(const PathDescriptor* d, const unsigned char* data,
                                            int64_t size, size_t available) {
    size_t consumed = 0;
    int64_t count = 0;
    bool nilOpener = false;
    if (size != 0 && isNumericFormat(d->format)) {
        sjson::Value j = toJsonValue(getValueFromChunk(d, data, size, available, consumed));
        nilOpener = j.isNull();
        if (j.isInteger()) count = static_cast<int32_t>(static_cast<uint32_t>(j.getUInt64()));
    }
    if (d->type == PathDescriptor::ARRAY_OPENING) {
        mKbem112ArrayOpen = true;
        return consumed;
    }
    PathData p = resolveAlias(d);
    auto reg = registry();
    for (auto e = mOpenArrays.rbegin(); e != mOpenArrays.rend(); ++e) {
        mMeter.charge(1 + p.path.size() / kBytesPerStep);
        if (!e->itemPath.empty()) {
            if (!startsWith(p.path, e->itemPath + ".")) break;
            p.path.replace(0, e->itemPath.size(), e->arrayPath);
        } else {
            if (e->descriptorId == 0 || !reg || !reg->getDescriptor(e->descriptorId)) break;
            p.path = e->arrayPath + "." + p.path;
        }
        if (p.path.size() > kMaxPathLength) {
            KBEM_LOG(LOG_LEVEL_ERROR,
                     "JsonDecoder::handleArrayOpeningChunk: array path too long (id:%d)", d->id);
            return consumed;
        }
    }
    OpenArrayData entry;
    entry.arrayPath = p.path;
    entry.descriptorPath = d->reference ? d->reference->path : d->path;
    entry.itemPath = d->reference ? d->reference->arrayItemPath : d->arrayItemPath;
    if (entry.itemPath.empty() && reg) {
        if (DescriptorPtr item = reg->getDescriptor(d->arrayItemId)) {
            if (item->type == PathDescriptor::GROUP)
                entry.itemGroupIds = item->groupIds;
            else
                entry.itemPath = item->path;
        }
    }
    entry.descriptorId = d->id;
    entry.newItem = true;
    openArray(std::move(entry));
    if (nilOpener) {
        handleChunkPath(d, p, true, sjson::Value());
        mOpenArrays.pop_back();
        // Nothing is open for a counted item list to fill.
        return consumed;
    }
    if (size == -1) {
        size_t used = std::min(consumed, available);
        consumed =
            used + handleArrayInGroup(d, data ? data + used : nullptr, count, available - used);
    }
    return consumed;
}

void JsonDecoder::placeEmptyArray(const PathDescriptor* d) {
    PathData p{mOpenArrays.back().arrayPath, false, 0};
    handleChunkPath(d, p, false, sjson::Value());
}

size_t JsonDecoder::handleArrayInGroup(const PathDescriptor* d, const unsigned char* data,
                                       int64_t count, size_t available) {
    auto reg = registry();
    DescriptorPtr item = reg ? reg->getDescriptor(d->arrayItemId) : nullptr;
    if (!item || !data) return 0;
    size_t consumed = 0;
    // A negative count reads no items; a huge one of items that take bytes stops when the
    // chunk's bytes run out.
    if (count > 0) {
        bool zeroWidth = takesNoBytes(*item) || item->type == PathDescriptor::ARRAY_SEPARATOR;
        // Each item is charged: a count far beyond the data, of items that take no bytes, ends
        // at the meter's budget, never with the rest of the items left out.
        for (int64_t i = 0; i < count; ++i) {
            mMeter.charge();
            if (consumed >= available && !zeroWidth) break;
            size_t used = addChunk(item.get(), data + consumed, -1, available - consumed);
            consumed += std::min(used, available - consumed);
        }
    } else if (!mOpenArrays.empty()) {
        placeEmptyArray(reg->getArrayCloser().get());
    }
    if (!mOpenArrays.empty()) mOpenArrays.pop_back();
    return consumed;
}

size_t JsonDecoder::handleArrayClosingChunk(const PathDescriptor* d, int64_t size) {
    if (!mOpenArrays.empty()) {
        if (mOpenArrays.back().newItem) placeEmptyArray(d);
        mOpenArrays.pop_back();
    }
    mKbem112Array = ArrayData();
    mSeparatorSeen = false;
    mKbem112ArrayOpen = false;
    return size < 0 ? 0 : static_cast<size_t>(size);
}

size_t JsonDecoder::handleArraySeparatorChunk(int64_t size) {
    mSeparatorSeen = true;
    return size < 0 ? 0 : static_cast<size_t>(size);
}

}  // namespace BKFL
