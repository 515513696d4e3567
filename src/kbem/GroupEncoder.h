#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kbem/BKflBuilder.h"
#include "kbem/KflDescriptor.h"
#include "platform/json/Value.h"

namespace BKFL {

class EncoderState;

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

    void setGroup(DescriptorPtr group);
    void reset();
    void init();
    void setupQueue(const std::vector<uint16_t>& ids);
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

    Status mStatus = NO_GROUP;
    uint64_t mMaxChunkSize = 0;
    bool mAnyOrder = false;
    DescriptorPtr mGroup;
    std::vector<uint16_t> mQueue;
    std::vector<uint16_t> mAdded;
    const BKflBuilder& openChunk() const { return mOpenChunk; }
    const BKflBuilder& record() const { return mRecord; }

private:
    template <typename V>
    bool addMember(const std::vector<DescriptorPtr>& candidates, const V& value,
                   uint64_t bodySize, int64_t count);
    void setupQueue(const std::vector<uint16_t>& ids, unsigned depth);
    std::vector<uint8_t> chunkHeader(uint64_t payloadSize) const;

    std::weak_ptr<KflDescriptor> mDescriptors;
    BKflBuilder mOpenChunk;
    BKflBuilder mRecord;
    std::vector<uint8_t> mFinished;
    std::vector<std::pair<uint16_t, uint64_t>> mSlots;
    std::weak_ptr<EncoderState> mState;
    uint64_t mCountLimit = 1u << 20;
};

}  // namespace BKFL
