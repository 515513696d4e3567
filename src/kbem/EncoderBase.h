#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kbem/BKflBuilder.h"
#include "kbem/EncoderState.h"
#include "kbem/KflDescriptor.h"

namespace BKFL {

// What every encoding of one message needs: the builder, the encoder state, the registry and
// two maps derived from the descriptors (the groups that list a member, and the member that a
// container writes first). The registry must hold the message's descriptors when the encoder
// is made.
class EncoderBase {
public:
    explicit EncoderBase(std::weak_ptr<KflDescriptor> registry);
    virtual ~EncoderBase();
    EncoderBase(const EncoderBase&) = delete;
    EncoderBase& operator=(const EncoderBase&) = delete;

    // Size of the finished message in bytes, 0 on failure.
    virtual size_t encode(const std::string& input, unsigned long maxChunkSize) = 0;
    virtual uint64_t getDataSize() const { return mBuilder.data().size(); }
    virtual std::vector<uint8_t> getData() const { return mBuilder.data(); }
    virtual std::string pathFromDescriptor(const std::string& path) const;

    void handleDescriptors();
    // Starts a message: empties the builder and writes the header with the version that the
    // descriptors need.
    void init(uint64_t maxChunkSize);

    const std::map<uint16_t, std::vector<uint16_t>>& groupsOfMember() const {
        return mGroupsOfMember;
    }
    const std::map<std::string, std::string>& firstMembers() const { return mFirstMembers; }

protected:
    std::shared_ptr<EncoderState> mState;
    std::weak_ptr<KflDescriptor> mDescriptors;
    BKflBuilder mBuilder;
    std::map<uint16_t, std::vector<uint16_t>> mGroupsOfMember;
    std::map<std::string, std::string> mFirstMembers;
};

}  // namespace BKFL
