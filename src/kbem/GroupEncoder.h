#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kbem/BKflBuilder.h"
#include "kbem/KflDescriptor.h"
#include "kbem/WorkMeter.h"
#include "platform/json/Value.h"

namespace BKFL {

class EncoderState;

// The member ids a group record still waits for, in order. Named arrays put their items at the
// front, and in any-order mode a member leaves from wherever it stands: every step is constant
// time (amortized), whatever the length.
class IdQueue {
public:
    bool empty() const { return mLive == 0; }
    size_t size() const { return mLive; }
    uint16_t front() const { return mEntries.front().id; }
    size_t count(uint16_t id) const;
    bool contains(uint16_t id) const { return count(id) != 0; }
    // Where the first `id` stands: a smaller place is nearer the front.
    std::optional<int64_t> firstPlace(uint16_t id) const;
    std::vector<uint16_t> ids() const;
    // Calls `f` with each id in queue order.
    template <typename F>
    void forEach(F f) const {
        // bound: one step per entry, each of which its pushBack or pushFront caller charged
        for (const Entry& e : mEntries)
            if (e.live) f(e.id);
    }

    void clear();
    void pushBack(uint16_t id);
    void pushFront(uint16_t id);
    void popFront() { eraseFirst(front()); }
    bool eraseFirst(uint16_t id);

    // Entries a queue holds before it indexes them: a record of a few members is scanned, a
    // long one (doubled groups, named arrays' items) looked up by id.
    static constexpr size_t kScanned = 32;

private:
    struct Entry {
        uint16_t id;
        bool live;
    };
    void index();
    // The first live entry of `id`, scanning (only while not indexed).
    std::optional<size_t> scan(uint16_t id) const;

    std::deque<Entry> mEntries;
    int64_t mFirst = 0;                                         // place of mEntries.front()
    bool mIndexed = false;
    // The live places of each id, when indexed.
    std::unordered_map<uint16_t, std::deque<int64_t>> mPlaces;
    size_t mLive = 0;
};

// The members of one record in any-order mode, in record order, each with the bytes written
// for it. A value goes to the first member of its id still without bytes; the items of a named
// array go right after it. Order labels with local relabelling keep both steps O(log n).
class RecordSlots {
public:
    static constexpr size_t kNone = ~size_t(0);

    RecordSlots() { clear(); }
    void clear();
    void append(uint16_t id);
    void reserve(size_t slots) { mSlots.reserve(slots + 1); }
    size_t firstEmpty(uint16_t id) const;
    // Places `copies` runs of `ids` after `slot` (at the end when kNone).
    void insertAfter(size_t slot, const std::vector<uint16_t>& ids, uint64_t copies);
    void fill(size_t slot, const std::vector<uint8_t>& bytes);
    uint64_t bytes() const { return mBytes; }
    void appendTo(std::vector<uint8_t>& out) const;
    // Labels moved by relabelling since the last clear, for tests.
    uint64_t relabelled() const { return mRelabelled; }
    // Slots a record holds before its empty ones are indexed by id; below it they are scanned.
    static constexpr size_t kScanned = 32;

private:
    struct Slot {
        uint16_t id;
        uint64_t label;
        uint32_t prev;
        uint32_t next;
        // The slot's bytes in mBytesHeld; none while it waits for its value.
        size_t offset;
        size_t size;
    };
    static constexpr uint32_t kEnd = ~uint32_t(0);
    void index();
    uint32_t link(uint32_t after, uint16_t id, uint64_t label);
    uint32_t insert(uint32_t after, uint16_t id);
    void relabel(uint32_t from);
    void setLabel(uint32_t slot, uint64_t label);

    std::vector<Slot> mSlots;  // [0] heads the list
    std::vector<uint8_t> mBytesHeld;
    uint32_t mLast = 0;
    uint64_t mBytes = 0;
    uint64_t mRelabelled = 0;
    bool mIndexed = false;
    // The empty slots of each id by label, when indexed.
    std::unordered_map<uint16_t, std::set<std::pair<uint64_t, uint32_t>>> mEmpty;
};

// Assembles the records of one group descriptor from member values handed over one at a
// time, packs completed records into group chunks under the maximum chunk size and hands the
// chunk bytes back. In any-order mode members may arrive in any order; the record is still
// laid out in member order.
class GroupEncoder {
public:
    enum Status : int32_t { NO_GROUP = 0, GROUP_SET, RECORD_OPEN, RECORD_DONE, REJECTED };

    GroupEncoder(std::weak_ptr<KflDescriptor> registry, std::weak_ptr<EncoderState> state);
    GroupEncoder(std::weak_ptr<KflDescriptor> registry, std::weak_ptr<EncoderState> state,
                 DescriptorPtr group, uint64_t maxChunkSize, bool anyOrder);
    virtual ~GroupEncoder();
    GroupEncoder(const GroupEncoder&) = default;
    GroupEncoder& operator=(const GroupEncoder&) = default;

    // Lays out the group's first record; the meter (if any) should be set before.
    void setGroup(DescriptorPtr group);
    void reset();
    // Back to the state of a newly constructed encoder, keeping the room its buffers grew:
    // for a caller that recycles encoders record after record.
    void clearForReuse();
    void init();
    DescriptorPtr getDescriptorToUse(const std::vector<DescriptorPtr>& candidates) const;

    // `bodySize`: message bytes after the header written before this group's bytes.
    bool add(const std::vector<DescriptorPtr>& candidates, const boost::property_tree::ptree& value,
             uint64_t bodySize);
    bool add(const std::vector<DescriptorPtr>& candidates, const sjson::Value& value,
             uint64_t bodySize);
    bool isValid() const;
    void splitMultiGroup();
    std::vector<uint8_t> getData() const;

    // Element counts of named arrays come from the input: they are capped by how many values
    // the input holds at all.
    void setCountLimit(uint64_t limit) { mCountLimit = limit; }
    static constexpr uint64_t kDefaultCountLimit = 1u << 20;
    // Steps a member slot laid out costs the meter: a queue entry or a record slot is a few
    // allocations and index updates, several times an ordinary step.
    static constexpr uint64_t kStepsPerSlot = 4;
    // The meter of the encode this encoder works for: every member laid out is charged to it.
    // Without one (a caller of its own) the work is bounded by the group's registered size.
    // `slots` (if given) counts the member slots laid out, for tests of the work done.
    // The bytes its records and chunks are written into are noted to it as kept.
    void setMeter(WorkMeter* meter, uint64_t* slots = nullptr) {
        mMeter = meter;
        mSlotCounter = slots;
        mOpenChunk.setMeter(meter);
        mRecord.setMeter(meter);
        mScratch.setMeter(meter);
    }

    // A caller that drops the encoder once a record is done (or adds to it again) spares the
    // next record's layout until a value comes for it: its queue and slots stay empty meanwhile.
    void setNextRecordOnDemand(bool onDemand) { mNextOnDemand = onDemand; }

    Status mStatus = NO_GROUP;
    uint64_t mMaxChunkSize = 0;
    bool mAnyOrder = false;
    DescriptorPtr mGroup;
    IdQueue mQueue;
    std::vector<uint16_t> mAdded;
    const BKflBuilder& openChunk() const { return mOpenChunk; }

private:
    template <typename V>
    bool addMember(const std::vector<DescriptorPtr>& candidates, const V& value,
                   uint64_t bodySize, int64_t count);
    // Queues the members of a record: the group's expansion, worked out once per registry
    // generation.
    void setupQueue();
    void chargeSlots(uint64_t n);
    std::vector<uint8_t> chunkHeader(uint64_t payloadSize) const;
    void setupSlots();
    uint64_t recordSize() const { return mSlots.bytes() + mRecord.data().size(); }
    std::vector<uint8_t> recordData() const;

    std::weak_ptr<KflDescriptor> mDescriptors;
    BKflBuilder mOpenChunk;
    // Ordered mode writes the record here; any-order mode writes into mSlots (a value with no
    // member left for it would land here, after them).
    BKflBuilder mRecord;
    BKflBuilder mScratch;
    std::vector<uint8_t> mFinished;
    RecordSlots mSlots;
    std::weak_ptr<EncoderState> mState;
    uint64_t mCountLimit = kDefaultCountLimit;
    WorkMeter* mMeter = nullptr;
    uint64_t* mSlotCounter = nullptr;
    bool mNextOnDemand = false;
    // A record was done and the next one is not laid out yet.
    bool mLayoutPending = false;
};

}  // namespace BKFL
