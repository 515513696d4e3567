#include "kbem/GroupEncoder.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cmath>

namespace BKFL {

namespace {
// Members a record may wait for, named arrays' items included.
constexpr size_t kMaxQueue = 1u << 20;

int64_t countOf(const boost::property_tree::ptree& v) { return v.get_value<int>(0); }

int64_t countOf(const sjson::Value& v) { return v.isInteger() ? int32_t(v.getInt64()) : 0; }

constexpr uint64_t kLabels = uint64_t(1) << 62;
// The label gap left after a slot appended at the end: a record laid out member by member
// (millions of slots) takes labels without halving the gap to kLabels each time, which
// would relabel every few dozen appends.
constexpr uint64_t kAppendGap = uint64_t(1) << 40;
}  // namespace

std::optional<size_t> IdQueue::scan(uint16_t id) const {
    // bound: at most kScanned entries while the queue is not indexed
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
        if (it->live && it->id == id) return size_t(it - mEntries.begin());
    return std::nullopt;
}

void IdQueue::index() {
    mIndexed = true;
    // bound: at most kScanned + 1 entries, once until the queue empties
    for (size_t i = 0; i < mEntries.size(); ++i)
        if (mEntries[i].live) mPlaces[mEntries[i].id].push_back(mFirst + int64_t(i));
}

size_t IdQueue::count(uint16_t id) const {
    if (!mIndexed) {
        size_t n = 0;
        // bound: at most kScanned entries while the queue is not indexed
        for (const Entry& e : mEntries) n += e.live && e.id == id;
        return n;
    }
    auto it = mPlaces.find(id);
    return it == mPlaces.end() ? 0 : it->second.size();
}

std::optional<int64_t> IdQueue::firstPlace(uint16_t id) const {
    if (!mIndexed) {
        const std::optional<size_t> i = scan(id);
        if (!i) return std::nullopt;
        return mFirst + int64_t(*i);
    }
    auto it = mPlaces.find(id);
    if (it == mPlaces.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

std::vector<uint16_t> IdQueue::ids() const {
    std::vector<uint16_t> out;
    out.reserve(mLive);
    forEach([&out](uint16_t id) { out.push_back(id); });
    return out;
}

void IdQueue::clear() {
    mEntries.clear();
    mPlaces.clear();
    mIndexed = false;
    mFirst = 0;
    mLive = 0;
}

void IdQueue::pushBack(uint16_t id) {
    const int64_t place = mFirst + int64_t(mEntries.size());
    mEntries.push_back({id, true});
    ++mLive;
    if (mIndexed)
        mPlaces[id].push_back(place);
    else if (mEntries.size() > kScanned)
        index();
}

void IdQueue::pushFront(uint16_t id) {
    mEntries.push_front({id, true});
    --mFirst;
    ++mLive;
    if (mIndexed)
        mPlaces[id].push_front(mFirst);
    else if (mEntries.size() > kScanned)
        index();
}

bool IdQueue::eraseFirst(uint16_t id) {
    if (mIndexed) {
        auto it = mPlaces.find(id);
        if (it == mPlaces.end() || it->second.empty()) return false;
        mEntries[size_t(it->second.front() - mFirst)].live = false;
        it->second.pop_front();
    } else {
        const std::optional<size_t> i = scan(id);
        if (!i) return false;
        mEntries[*i].live = false;
    }
    --mLive;
    // Entries that left from the middle are dropped once they reach either end.
    // bound: each entry is dropped once, after one push that its caller charged
    while (!mEntries.empty() && !mEntries.front().live) {
        mEntries.pop_front();
        ++mFirst;
    }
    // bound: each entry is dropped once, after one push that its caller charged
    while (!mEntries.empty() && !mEntries.back().live) mEntries.pop_back();
    // An emptied queue is scanned again, as a new record's is.
    if (mEntries.empty() && mIndexed) clear();
    return true;
}

void RecordSlots::clear() {
    mSlots.assign(1, Slot{0, 0, kEnd, kEnd, 0, 0});
    mBytesHeld.clear();
    mLast = 0;
    mBytes = 0;
    mRelabelled = 0;
    mEmpty.clear();
    mIndexed = false;
}

void RecordSlots::append(uint16_t id) { mLast = insert(mLast, id); }

size_t RecordSlots::firstEmpty(uint16_t id) const {
    if (!mIndexed) {
        // Labels rise along the list: the first empty slot met has the lowest.
        // bound: at most kScanned slots while the record is not indexed
        for (uint32_t i = mSlots[0].next; i != kEnd; i = mSlots[i].next)
            if (mSlots[i].id == id && mSlots[i].size == 0) return i;
        return kNone;
    }
    auto it = mEmpty.find(id);
    if (it == mEmpty.end() || it->second.empty()) return kNone;
    return it->second.begin()->second;
}

void RecordSlots::insertAfter(size_t slot, const std::vector<uint16_t>& ids, uint64_t copies) {
    uint32_t at = slot == kNone ? mLast : uint32_t(slot);
    const uint64_t n = ids.size() * copies;
    if (n == 0) return;
    const uint64_t low = mSlots[at].label;
    const uint64_t high = mSlots[at].next == kEnd ? kLabels : mSlots[mSlots[at].next].label;
    const uint64_t step = (high - low) / (n + 1);
    // bound: copies * ids slots, as many as the caller queued (and charged) for the items
    for (uint64_t k = 0; k < copies; ++k) {
        // bound: the ids of one item, charged by the caller with the copies
        for (uint16_t id : ids) {
            // Spread evenly where the gap allows, else one at a time with relabelling.
            at = step != 0 ? link(at, id, mSlots[at].label + step) : insert(at, id);
            if (mSlots[at].next == kEnd) mLast = at;
        }
    }
}

void RecordSlots::fill(size_t slot, const std::vector<uint8_t>& bytes) {
    Slot& s = mSlots[slot];
    if (bytes.empty()) return;
    if (mIndexed) mEmpty[s.id].erase({s.label, uint32_t(slot)});
    s.offset = mBytesHeld.size();
    s.size = bytes.size();
    mBytesHeld.insert(mBytesHeld.end(), bytes.begin(), bytes.end());
    mBytes += bytes.size();
}

void RecordSlots::appendTo(std::vector<uint8_t>& out) const {
    out.reserve(out.size() + mBytes);
    // bound: one step per slot, each laid out (and charged) by the group encoder
    for (uint32_t i = mSlots[0].next; i != kEnd; i = mSlots[i].next) {
        const auto from = mBytesHeld.begin() + std::ptrdiff_t(mSlots[i].offset);
        out.insert(out.end(), from, from + std::ptrdiff_t(mSlots[i].size));
    }
}

void RecordSlots::index() {
    mIndexed = true;
    // bound: at most kScanned + 1 slots, once a record
    for (uint32_t i = mSlots[0].next; i != kEnd; i = mSlots[i].next)
        if (mSlots[i].size == 0) mEmpty[mSlots[i].id].emplace(mSlots[i].label, i);
}

uint32_t RecordSlots::link(uint32_t after, uint16_t id, uint64_t label) {
    const uint32_t slot = uint32_t(mSlots.size());
    const uint32_t next = mSlots[after].next;
    mSlots.push_back(Slot{id, label, after, next, 0, 0});
    mSlots[after].next = slot;
    if (next != kEnd) mSlots[next].prev = slot;
    if (mIndexed) {
        // Most slots are appended: their label is the highest of their id's.
        auto& empty = mEmpty[id];
        empty.emplace_hint(empty.end(), label, slot);
    } else if (mSlots.size() > kScanned + 1) {
        index();
    }
    return slot;
}

uint32_t RecordSlots::insert(uint32_t after, uint16_t id) {
    const uint64_t low = mSlots[after].label;
    const uint64_t high = mSlots[after].next == kEnd ? kLabels : mSlots[mSlots[after].next].label;
    if (mSlots[after].next == kEnd && high - low > kAppendGap)
        return link(after, id, low + kAppendGap);
    if (high - low >= 2) return link(after, id, low + (high - low) / 2);
    const uint32_t index = link(after, id, low);
    relabel(index);
    return index;
}

// Spreads the labels around a slot that has none of its own over the smallest aligned range
// sparse enough (density below (3/4)^i for a range of 2^i labels): amortized O(log n) moves.
void RecordSlots::relabel(uint32_t from) {
    uint32_t first = mSlots[from].prev;
    uint32_t last = from;
    uint64_t count = 2;
    const uint64_t base = mSlots[first].label;
    // bound: at most 62 widths
    for (unsigned bits = 1; bits <= 62; ++bits) {
        const uint64_t size = uint64_t(1) << bits;
        const uint64_t lo = base & ~(size - 1);
        const uint64_t hi = lo + size;
        // bound: amortized O(log n) moves per slot inserted, each insert charged
        while (mSlots[first].prev != kEnd && mSlots[mSlots[first].prev].label >= lo) {
            first = mSlots[first].prev;
            ++count;
        }
        // bound: amortized O(log n) moves per slot inserted, each insert charged
        while (mSlots[last].next != kEnd && mSlots[mSlots[last].next].label < hi) {
            last = mSlots[last].next;
            ++count;
        }
        if (bits < 62 && double(count) >= std::pow(4.0 / 3.0, bits)) continue;
        const uint64_t step = size / count;
        uint64_t label = lo;
        // bound: the slots counted by the two walks above
        for (uint32_t i = first;; i = mSlots[i].next) {
            setLabel(i, label);
            label += step;
            if (i == last) break;
        }
        return;
    }
}

void RecordSlots::setLabel(uint32_t slot, uint64_t label) {
    Slot& s = mSlots[slot];
    if (s.label == label) return;
    ++mRelabelled;
    if (mIndexed && slot != 0 && s.size == 0) {
        auto& empty = mEmpty[s.id];
        empty.erase({s.label, slot});
        empty.emplace(label, slot);
    }
    s.label = label;
}

GroupEncoder::GroupEncoder(std::weak_ptr<KflDescriptor> registry, std::weak_ptr<EncoderState> state)
    : mDescriptors(std::move(registry)),
      mOpenChunk(state),
      mRecord(state),
      mScratch(state),
      mState(state) {
    mOpenChunk.mWriteHeaders = false;
    mRecord.mWriteHeaders = false;
    mScratch.mWriteHeaders = false;
}

GroupEncoder::GroupEncoder(std::weak_ptr<KflDescriptor> registry,
                           std::weak_ptr<EncoderState> state, DescriptorPtr group,
                           uint64_t maxChunkSize, bool anyOrder)
    : GroupEncoder(std::move(registry), std::move(state)) {
    mMaxChunkSize = maxChunkSize;
    mAnyOrder = anyOrder;
    setGroup(std::move(group));
}

GroupEncoder::~GroupEncoder() = default;

void GroupEncoder::setGroup(DescriptorPtr group) {
    reset();
    mGroup = std::move(group);
    mStatus = GROUP_SET;
    mRecord.reset();
    mSlots.clear();
    if (!mGroup) return;
    setupQueue();
    setupSlots();
}

void GroupEncoder::reset() {
    mLayoutPending = false;
    mGroup.reset();
    mStatus = NO_GROUP;
    mQueue.clear();
    mOpenChunk.reset();
    mRecord.reset();
    mFinished.clear();
    mSlots.clear();
}

void GroupEncoder::clearForReuse() {
    reset();
    mMaxChunkSize = 0;
    mAnyOrder = false;
    mAdded.clear();
    mScratch.reset();
    mCountLimit = kDefaultCountLimit;
    setMeter(nullptr);
    mNextOnDemand = false;
}

void GroupEncoder::init() {
    mLayoutPending = false;
    mRecord.reset();
    mSlots.clear();
    if (mGroup) setupQueue();
    setupSlots();
}

void GroupEncoder::setupSlots() {
    if (!mAnyOrder) return;
    chargeSlots(mQueue.size());
    mSlots.reserve(mQueue.size());
    mQueue.forEach([this](uint16_t id) { mSlots.append(id); });
}

std::vector<uint8_t> GroupEncoder::recordData() const {
    std::vector<uint8_t> out;
    mSlots.appendTo(out);
    out.insert(out.end(), mRecord.data().begin(), mRecord.data().end());
    return out;
}

void GroupEncoder::chargeSlots(uint64_t n) {
    if (mSlotCounter) *mSlotCounter += n;
    if (mMeter) mMeter->charge(n > ~uint64_t(0) / kStepsPerSlot ? ~uint64_t(0) : n * kStepsPerSlot);
}

void GroupEncoder::setupQueue() {
    auto r = mDescriptors.lock();
    if (!r) return;
    std::shared_ptr<const std::vector<uint16_t>> ids = r->expandGroup(mGroup, mMeter);
    chargeSlots(ids->size());
    // bound: at most KflDescriptor::kMaxGroupMembers ids, just charged
    for (uint16_t id : *ids) mQueue.pushBack(id);
}

DescriptorPtr GroupEncoder::getDescriptorToUse(const std::vector<DescriptorPtr>& candidates) const {
    if (!mAnyOrder) {
        uint16_t head = mQueue.empty() ? 0 : mQueue.front();
        // bound: the descriptors of one path, which the caller looked up
        for (const auto& c : candidates)
            if (c && c->id == head) return c;
        return nullptr;
    }
    // bound: the descriptors of one path, which the caller looked up
    for (const auto& c : candidates)
        if (c && mQueue.contains(c->id)) return c;
    return nullptr;
}

bool GroupEncoder::add(const std::vector<DescriptorPtr>& candidates,
                       const boost::property_tree::ptree& value, uint64_t bodySize) {
    return addMember(candidates, value, bodySize, countOf(value));
}

bool GroupEncoder::add(const std::vector<DescriptorPtr>& candidates, const sjson::Value& value,
                       uint64_t bodySize) {
    return addMember(candidates, value, bodySize, countOf(value));
}

template <typename V>
bool GroupEncoder::addMember(const std::vector<DescriptorPtr>& candidates, const V& value,
                             uint64_t bodySize, int64_t count) {
    if (!mGroup) return false;
    if (mLayoutPending) init();
    DescriptorPtr d = getDescriptorToUse(candidates);
    if (!d) {
        if (mStatus != RECORD_DONE) mStatus = REJECTED;
        return false;
    }
    const uint16_t gid = mGroup->id;
    uint64_t room = 0;
    if (mMaxChunkSize != 0)
        room = !mFinished.empty() ? mMaxChunkSize : mMaxChunkSize - bodySize % mMaxChunkSize;
    if (mStatus == RECORD_DONE) mAdded.clear();
    mStatus = RECORD_OPEN;

    size_t filled = RecordSlots::kNone;
    if (mAnyOrder) filled = mSlots.firstEmpty(d->id);
    if (filled == RecordSlots::kNone) {
        mRecord.add(d.get(), value);
    } else {
        mScratch.reset();
        mScratch.add(d.get(), value);
        mSlots.fill(filled, mScratch.data());
    }
    mAdded.push_back(d->id);

    if (mMaxChunkSize != 0 &&
        BKflBuilder::calcChunkSize(gid, mOpenChunk.data().size() + recordSize()) > room) {
        if (BKflBuilder::calcChunkSize(gid, recordSize()) > mMaxChunkSize) {
            mStatus = REJECTED;
            return false;
        }
        if (!mOpenChunk.data().empty() &&
            BKflBuilder::calcChunkSize(gid, mOpenChunk.data().size()) <= room)
            splitMultiGroup();
    }

    if (!mAnyOrder) {
        if (!mQueue.empty()) mQueue.popFront();
    } else {
        mQueue.eraseFirst(d->id);
    }

    const DescriptorPtr& f = candidates.front();
    auto r = mDescriptors.lock();
    if (f && f->type == PathDescriptor::NAMED_ARRAY_OPENING && f->arrayItemId != 0 && r) {
        if (DescriptorPtr e = r->getDescriptor(f->arrayItemId)) {
            // A count from the input is capped by the values the input holds.
            uint64_t n = count < 0 ? 0 : std::min<uint64_t>(uint64_t(count), mCountLimit);
            bool group = e->type == PathDescriptor::GROUP;
            size_t m = group ? e->groupIds.size() : 1;
            if (mQueue.size() + n * m > kMaxQueue) n = m == 0 ? 0 : (kMaxQueue - mQueue.size()) / m;
            const std::vector<uint16_t> item = group ? e->groupIds : std::vector<uint16_t>{e->id};
            chargeSlots(n * item.size());
            // n runs of the item's members at the front, each run in member order.
            // bound: n runs of the item, just charged
            for (uint64_t k = 0; k < n; ++k)
                // bound: the item's members, charged with the runs
                for (auto it = item.rbegin(); it != item.rend(); ++it) mQueue.pushFront(*it);
            if (mAnyOrder) mSlots.insertAfter(filled, item, n);
        }
    }

    if (mQueue.empty()) {
        if (mMaxChunkSize != 0 && !mOpenChunk.data().empty() &&
            BKflBuilder::calcChunkSize(gid, mOpenChunk.data().size() + recordSize()) >
                mMaxChunkSize)
            splitMultiGroup();
        mOpenChunk.addData(recordData());
        mStatus = RECORD_DONE;
        if (mNextOnDemand) {
            mRecord.reset();
            mSlots.clear();
            mLayoutPending = true;
        } else {
            init();
        }
    }
    return true;
}

bool GroupEncoder::isValid() const {
    if (!mGroup || mGroup->groupIds.size() < 2 || mAdded.empty()) return false;
    uint16_t head = mQueue.empty() ? 0 : mQueue.front();
    if (mAnyOrder) {
        if (std::find(mAdded.begin(), mAdded.end(), head) == mAdded.end()) return false;
    } else if (head != mAdded.back()) {
        return false;
    }
    return mQueue.count(head) == mQueue.size();
}

std::vector<uint8_t> GroupEncoder::chunkHeader(uint64_t payloadSize) const {
    BKflBuilder header{std::weak_ptr<EncoderState>(mState)};
    header.addChunkHeader(mGroup ? mGroup->id : 0, payloadSize);
    return header.data();
}

void GroupEncoder::splitMultiGroup() {
    std::vector<uint8_t> header = chunkHeader(mOpenChunk.data().size());
    mFinished.insert(mFinished.end(), header.begin(), header.end());
    mFinished.insert(mFinished.end(), mOpenChunk.data().begin(), mOpenChunk.data().end());
    mOpenChunk.reset();
}

std::vector<uint8_t> GroupEncoder::getData() const {
    std::vector<uint8_t> out = mFinished;
    if (!mOpenChunk.data().empty()) {
        std::vector<uint8_t> header = chunkHeader(mOpenChunk.data().size());
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), mOpenChunk.data().begin(), mOpenChunk.data().end());
    }
    if (mStatus == RECORD_OPEN && isValid()) {
        std::vector<uint8_t> record = recordData();
        std::vector<uint8_t> header = chunkHeader(record.size());
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

}  // namespace BKFL
