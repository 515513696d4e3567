#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kbem/PathDescriptor.h"
#include "kbem/WorkMeter.h"
#include "platform/json/Value.h"

namespace BKFL {

class EncoderState;

// Writes KBEM bytes: the message header, chunk headers and the payload that a value's
// descriptor asks for. Values come as property-tree nodes (their own text) or JSON values.
// Every writer takes an insert offset; kAppend (or any offset at or past the end) appends.
class BKflBuilder {
public:
    static constexpr uint32_t kAppend = 0xFFFFFFFF;

    explicit BKflBuilder(std::weak_ptr<EncoderState> state);

    void reset() { mData.clear(); }
    // The meter of the encode this builder writes for: every byte written is noted as kept
    // (bytes copied on to another builder are noted again there, so the count bounds what the
    // encode holds). Without one nothing is noted.
    void setMeter(WorkMeter* meter) { mMeter = meter; }
    void addData(const std::vector<uint8_t>& bytes);
    const std::vector<uint8_t>& data() const { return mData; }

    void addMsgHeader(uint32_t magic, uint32_t version);
    bool addByte(uint8_t byte, uint32_t insertAt = kAppend);
    uint8_t addValue(uint64_t value, uint8_t size, uint32_t insertAt = kAppend);

    static uint64_t calcChunkSize(uint16_t id, uint64_t payloadSize);
    // False when the chunk is refused (larger than the maximum); nothing is written then.
    bool addChunkHeader(uint16_t id, uint64_t payloadSize, uint8_t& headerLength,
                        uint32_t insertAt);
    bool addChunkHeader(uint16_t id, uint64_t payloadSize);

    uint8_t addByteChunk(uint16_t id, uint8_t byte, uint32_t insertAt = kAppend);
    uint8_t addValueChunk(uint16_t id, uint8_t size, uint64_t value, uint32_t insertAt = kAppend);
    uint8_t addFloatChunk(uint16_t id, uint8_t size, double value, uint32_t insertAt = kAppend);
    uint32_t addStringChunk(uint16_t id, const std::string& text, uint32_t insertAt = kAppend);

    uint32_t add(const PathDescriptor* d, const boost::property_tree::ptree& node,
                 uint32_t insertAt = kAppend);
    uint32_t add(const PathDescriptor* d, const sjson::Value& value, uint32_t insertAt = kAppend);
    uint32_t addValue(const PathDescriptor* d, const boost::property_tree::ptree& node,
                      uint32_t insertAt = kAppend);
    uint32_t addValue(const PathDescriptor* d, const sjson::Value& value,
                      uint32_t insertAt = kAppend);

    static bool isNil(const boost::property_tree::ptree& node);
    static bool isNil(const sjson::Value& value);
    static sjson::Value getNilValue(const PathDescriptor* d, const sjson::Value& value);
    bool writeBaseValue(const PathDescriptor* base, const boost::property_tree::ptree& node);
    bool writeBaseValue(const PathDescriptor* base, const sjson::Value& value);

    // The number a date-time text gives in a time format; 0 when the text is too short, the
    // zone unreadable for time64/local64, or the time outside what the format can hold.
    static uint64_t iso8601TimeConversion(const std::string& text, KflFormat format);
    // The same, telling whether the format can hold the time at all.
    static bool iso8601TimeConversion(const std::string& text, KflFormat format,
                                      uint64_t& result);

    bool mWriteHeaders = true;
    uint64_t mMaxChunkSize = 0;

private:
    struct Input;
    uint32_t addConverted(const PathDescriptor* d, const Input& in, uint32_t insertAt);
    uint32_t addInteger(const PathDescriptor* d, double number, bool nil, uint32_t insertAt);
    uint32_t addTime(const PathDescriptor* d, const std::string* text, uint64_t number,
                     uint32_t insertAt);
    void insert(const uint8_t* bytes, size_t count, uint32_t insertAt);

    std::weak_ptr<EncoderState> mState;
    std::vector<uint8_t> mData;
    WorkMeter* mMeter = nullptr;
};

}  // namespace BKFL
