#pragma once

#include <cstdint>
#include <limits>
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

    // Derives the two maps from the registry: one walk of it, made by the constructor.
    void handleDescriptors();
    // Starts a message: empties the builder and writes the header with the version that the
    // descriptors need.
    void init(uint64_t maxChunkSize);

    const std::map<uint16_t, std::vector<uint16_t>>& groupsOfMember() const {
        return mGroupsOfMember;
    }
    const std::map<std::string, std::string>& firstMembers() const { return mFirstMembers; }
    // Bytes of paths the last encode built, for tests of the work done.
    uint64_t pathBytes() const { return mPathBytes; }

protected:
    // Starts an encode's paths: none longer than `bound` is registered or a container with a
    // first member. Such a path, and every path below it, is one marker longer than the bound
    // that ends in a dot as no registered path does, so paths built per element or value are
    // no longer than the longest known path.
    void startPaths(size_t bound);
    // The path of `name` below `parent`, built in `storage`, or the marker of paths too long to
    // be known.
    const std::string& childPath(const std::string& parent, const std::string& name,
                                 std::string& storage);

    std::shared_ptr<EncoderState> mState;
    std::weak_ptr<KflDescriptor> mDescriptors;
    BKflBuilder mBuilder;
    std::map<uint16_t, std::vector<uint16_t>> mGroupsOfMember;
    std::map<std::string, std::string> mFirstMembers;

private:
    size_t mPathBound = std::numeric_limits<size_t>::max();
    std::string mBeyond;
    uint64_t mPathBytes = 0;
};

}  // namespace BKFL
