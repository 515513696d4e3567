#include "kbem/GroupEncoder.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>

namespace BKFL {

namespace {
// Groups that list each other (possible after descriptors are replaced) must not expand
// without end.
constexpr unsigned kMaxGroupDepth = 32;
constexpr size_t kMaxQueue = 1u << 20;

int64_t countOf(const boost::property_tree::ptree& v) { return v.get_value<int>(0); }

int64_t countOf(const sjson::Value& v) { return v.isInteger() ? int32_t(v.getInt64()) : 0; }
}  // namespace

GroupEncoder::GroupEncoder(std::weak_ptr<KflDescriptor> registry,
                           std::weak_ptr<EncoderState> state)
    : mDescriptors(std::move(registry)), mOpenChunk(state), mRecord(state), mState(state) {
    mOpenChunk.mWriteHeaders = false;
    mRecord.mWriteHeaders = false;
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
    setupQueue(mGroup->groupIds);
    for (uint16_t id : mQueue) mSlots.emplace_back(id, 0);
}

void GroupEncoder::reset() {
    mGroup.reset();
    mStatus = NO_GROUP;
    mQueue.clear();
    mOpenChunk.reset();
    mRecord.reset();
    mFinished.clear();
    mSlots.clear();
}

void GroupEncoder::init() {
    mRecord.reset();
    mSlots.clear();
    if (mGroup) setupQueue(mGroup->groupIds);
    for (uint16_t id : mQueue) mSlots.emplace_back(id, 0);
}

void GroupEncoder::setupQueue(const std::vector<uint16_t>& ids) { setupQueue(ids, 0); }

void GroupEncoder::setupQueue(const std::vector<uint16_t>& ids, unsigned depth) {
    auto r = mDescriptors.lock();
    if (!r || depth > kMaxGroupDepth) return;
    for (uint16_t id : ids) {
        if (mQueue.size() >= kMaxQueue) return;
        DescriptorPtr d = r->getDescriptor(id);
        if (d && d->type == PathDescriptor::GROUP)
            setupQueue(d->groupIds, depth + 1);
        else
            mQueue.push_back(id);
    }
}

DescriptorPtr GroupEncoder::getDescriptorToUse(const std::vector<DescriptorPtr>& candidates) const {
    if (!mAnyOrder) {
        uint16_t head = mQueue.empty() ? 0 : mQueue.front();
        for (const auto& c : candidates)
            if (c && c->id == head) return c;
        return nullptr;
    }
    for (const auto& c : candidates)
        if (c && std::find(mQueue.begin(), mQueue.end(), c->id) != mQueue.end()) return c;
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

    size_t filled = mSlots.size();
    if (!mAnyOrder) {
        mRecord.add(d.get(), value);
    } else {
        uint64_t offset = 0;
        size_t i = 0;
        for (; i < mSlots.size(); ++i) {
            if (mSlots[i].first == d->id && mSlots[i].second == 0) break;
            offset += mSlots[i].second;
        }
        if (i < mSlots.size()) {
            size_t before = mRecord.data().size();
            mRecord.add(d.get(), value, static_cast<uint32_t>(offset));
            mSlots[i].second = mRecord.data().size() - before;
            filled = i;
        } else {
            mRecord.add(d.get(), value);
        }
    }
    mAdded.push_back(d->id);

    if (mMaxChunkSize != 0 &&
        BKflBuilder::calcChunkSize(gid, mOpenChunk.data().size() + mRecord.data().size()) > room) {
        if (BKflBuilder::calcChunkSize(gid, mRecord.data().size()) > mMaxChunkSize) {
            mStatus = REJECTED;
            return false;
        }
        if (!mOpenChunk.data().empty() &&
            BKflBuilder::calcChunkSize(gid, mOpenChunk.data().size()) <= room)
            splitMultiGroup();
    }

    if (!mAnyOrder) {
        if (!mQueue.empty()) mQueue.erase(mQueue.begin());
    } else {
        auto it = std::find(mQueue.begin(), mQueue.end(), d->id);
        if (it != mQueue.end()) mQueue.erase(it);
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
            for (uint64_t k = 0; k < n; ++k) {
                if (group) {
                    mQueue.insert(mQueue.begin(), e->groupIds.begin(), e->groupIds.end());
                    if (mAnyOrder) {
                        size_t at = std::min(mSlots.size(), filled + 1 + size_t(k) * m);
                        for (size_t j = 0; j < m; ++j)
                            mSlots.insert(mSlots.begin() + std::min(mSlots.size(), at + j),
                                          {e->groupIds[j], 0});
                    }
                } else {
                    mQueue.insert(mQueue.begin(), e->id);
                    if (mAnyOrder)
                        mSlots.insert(mSlots.begin() + std::min(mSlots.size(), filled + 1),
                                      {e->id, 0});
                }
            }
        }
    }

    if (mQueue.empty()) {
        if (mMaxChunkSize != 0 && !mOpenChunk.data().empty() &&
            BKflBuilder::calcChunkSize(gid, mOpenChunk.data().size() + mRecord.data().size()) >
                mMaxChunkSize)
            splitMultiGroup();
        mOpenChunk.addData(mRecord.data());
        mStatus = RECORD_DONE;
        init();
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
    return std::all_of(mQueue.begin(), mQueue.end(), [&](uint16_t id) { return id == head; });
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
        std::vector<uint8_t> header = chunkHeader(mRecord.data().size());
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), mRecord.data().begin(), mRecord.data().end());
    }
    return out;
}

}  // namespace BKFL
