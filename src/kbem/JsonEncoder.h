#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kbem/EncoderBase.h"
#include "kbem/GroupEncoder.h"
#include "platform/json/Value.h"

namespace BKFL {

// Encodes a JSON document into a KBEM data message: the inverse of the JSON decoder. Values
// are looked up by their dotted element path; values without a descriptor are left out.
// Group members go through group encoders (any order), one candidate per enclosing group.
class JsonEncoder : public EncoderBase {
public:
    explicit JsonEncoder(std::weak_ptr<KflDescriptor> registry);
    ~JsonEncoder() override;

    // Work of one encode: steps per byte of the client's JSON, plus the floor; past it the
    // encode ends with KbemException. A document given as a value counts kBytesPerValue
    // bytes a value. The encodes of the fixtures spend at most 2.8 steps a byte (a long array
    // inside a group, 356 kB) and 10,300 steps in all on inputs of a few bytes: 16 a byte
    // leaves more than 5x over the one and the floor 6x over the other, and keeps a group's
    // record slots (several allocations each) from holding a worker long on a short input.
    static constexpr uint64_t kEncodeWorkPerByte = 16;
    static constexpr uint64_t kEncodeWorkFloor = 1u << 16;
    static constexpr uint64_t kBytesPerValue = 4;
    // Bytes the encode's builders may write (the message, its group records and chunks): per
    // byte of the client's JSON, plus the floor; past it KbemException.
    // The encodes of the fixtures write at most 0.85 bytes a byte given (2.5 for inputs of a
    // few bytes, inside the floor); a group's record is written up to three times on its way
    // to the message, and a one-digit number may take eight bytes: 64 leaves room for both.
    static constexpr uint64_t kEncodeKeptPerByte = 64;
    static constexpr uint64_t kEncodeKeptFloor = 1u << 16;

    size_t encode(const std::string& json, unsigned long maxChunkSize) override;
    // KbemException for a document nested deeper than the JSON reader's bound allows, or
    // one whose encoding costs more work than its size allows.
    size_t encode(const sjson::Value& document);
    // Work the last encode spent, for tests.
    uint64_t workSpent() const { return mMeter ? mMeter->spent() : 0; }
    // Bytes the last encode's builders wrote, for tests.
    uint64_t keptBytes() const { return mMeter ? mMeter->peakKept() : 0; }
    // Group member slots the last encode laid out, for tests.
    uint64_t groupSlots() const { return mGroupSlots; }

    void findArrays();
    uint8_t encodeValue(const sjson::Value& value, const std::string& parent,
                        const std::string& name);
    uint8_t encodeObj(const sjson::Object& object, const std::string& path);
    uint8_t encodeArr(const sjson::Array& elements, const std::string& path,
                      const std::string& name);
    bool openTag(const std::string& path);
    void closeAlias(uint8_t& count);
    uint8_t addData(const std::string& path, const sjson::Value& value, bool& toGroup);
    uint8_t addData(const std::string& path, const sjson::Value& value);
    void addToGroup(const DescriptorPtr& d, const sjson::Value& value);
    void addToGroup(const std::vector<DescriptorPtr>& list, const sjson::Value& value);
    void setupGroupEncoders(uint16_t id, std::vector<uint16_t>& done);
    size_t filterGroups(const std::vector<DescriptorPtr>& list);
    void checkCompleteGroups();
    void finalizeGroup();
    const GroupEncoder* choosePreferred(const std::vector<const GroupEncoder*>& list) const;
    bool isToGroup(uint16_t id) const;
    DescriptorPtr getDescriptorToUse(const std::vector<DescriptorPtr>& list, bool isNull) const;
    template <typename T>
    void writeBaseValue(uint16_t id, T value);

private:
    // What addData needs of a path: its descriptors and whether one of them is a group member.
    struct PathLookup {
        std::vector<DescriptorPtr> list;
        bool member = false;
    };
    // Looked up once per path and encode while the registry stays the same; shared, so that
    // a caller's entry outlives a drop of the cache. Only paths with descriptors are kept.
    std::shared_ptr<const PathLookup> lookup(const KflDescriptor& registry,
                                             const std::string& path);

    // Ids a walk up from a value met, each with a number: a walk meets a few, searched in
    // place; past kFew they are looked up in a hash map.
    class IdMarks {
    public:
        static constexpr size_t kFew = 16;
        // The number kept for `id` and whether it was new (then `value` is kept); the pointer
        // holds until the next call.
        std::pair<unsigned*, bool> emplace(uint16_t id, unsigned value);
        bool contains(uint16_t id) const;

    private:
        std::vector<std::pair<uint16_t, unsigned>> mFew;
        std::unordered_map<uint16_t, unsigned> mMany;
    };
    // Makes a group encoder for each outermost group above `id`, each once (`made`); `reached`
    // keeps the least depth each id was walked from, so that no id is walked again from as
    // deep.
    void setupGroupEncoders(uint16_t id, IdMarks& made, unsigned depth, IdMarks& reached);
    size_t encodeDocument(const sjson::Value& document, uint64_t values);
    void chargeWork(uint64_t steps = 1) {
        if (mMeter) mMeter->charge(steps);
    }
    GroupEncoder& addGroupEncoder(const DescriptorPtr& group);
    // Whether a record of `group` is written as soon as it is done, and its encoders dropped.
    static bool writtenWhenDone(const PathDescriptor& group) { return group.groupIds.size() >= 2; }
    // Drops the candidate encoders, keeping them for later records.
    void dropGroupEncoders();
    sjson::Value arrayOpeningValue(const PathDescriptor& opener) const;
    uint64_t bodySize() const { return getDataSize() - std::min<uint64_t>(getDataSize(), 8); }

    uint64_t mMaxChunkSize = 0;
    std::map<std::string, std::string> mArrays;
    // Held by pointer: one is made or recycled for every record.
    std::vector<std::unique_ptr<GroupEncoder>> mGroupEncoders;
    // Encoders of records done, for the next records of this encode.
    std::vector<std::unique_ptr<GroupEncoder>> mSpareEncoders;
    bool mGroupOpen = false;
    bool mArrayPending = false;
    uint64_t mArrayCount = 0;
    // Values in the document: the most elements any count in it can stand for.
    uint64_t mValueCount = 0;
    std::unordered_map<std::string, std::shared_ptr<const PathLookup>> mLookups;
    uint64_t mLookupGeneration = 0;
    std::optional<WorkMeter> mMeter;
    uint64_t mGroupSlots = 0;
};

}  // namespace BKFL
