#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kbem/EncoderBase.h"
#include "kbem/GroupEncoder.h"

namespace BKFL {

// Encodes KFL XML text, or a property tree of the same shape, into a KBEM data message.
// Children are walked in document order; nil values come from the attribute xsi:nil; group
// members go through one group encoder in ordered mode.
class KflEncoder : public EncoderBase {
public:
    // A value node with this text stands for a value that is not written.
    static constexpr const char* PLACEHOLDER = "___PLACEHOLDER____";
    // A value node with this text stands for a nil value.
    static constexpr const char* NILVALUE = "___NILVALUE___";

    explicit KflEncoder(std::weak_ptr<KflDescriptor> registry);
    ~KflEncoder() override;

    size_t encode(const std::string& xml, unsigned long maxChunkSize) override;
    size_t encode(const std::string& xml, const std::string& rootPath, unsigned long maxChunkSize);
    // KbemException for a tree nested deeper than kMaxTreeDepth levels.
    size_t encode(const boost::property_tree::ptree& tree, const std::string& rootPath,
                  unsigned long maxChunkSize);

    // Deeper than any tree the decoders make (a path of 1,024 bytes and the open arrays).
    static constexpr unsigned kMaxTreeDepth = 1024;
    // Work of one encode: steps per byte of the XML text, plus the floor; a tree given as
    // such counts kBytesPerNode bytes a node. Past it the encode ends with KbemException.
    // The encodes of the fixtures spend at most 1.5 steps a byte (160 kB over many
    // descriptors) and 4,700 steps in all on inputs of a few bytes: 16 a byte leaves 10x over
    // the one and the floor 13x over the other.
    static constexpr uint64_t kEncodeWorkPerByte = 16;
    static constexpr uint64_t kEncodeWorkFloor = 1u << 16;
    static constexpr uint64_t kBytesPerNode = 8;
    // Bytes the encode's builders may write (the message, its group records and chunks): per
    // byte of the XML text (or kBytesPerNode a node), plus the floor; past it KbemException.
    // The encodes of the fixtures write at most 0.85 bytes a byte given (2.5 for inputs of a
    // few bytes, inside the floor); a group's record is written up to three times on its way
    // to the message, and a one-digit number may take eight bytes: 64 leaves room for both.
    static constexpr uint64_t kEncodeKeptPerByte = 64;
    static constexpr uint64_t kEncodeKeptFloor = 1u << 16;

    // Work the last encode spent, and the group member slots it laid out, for tests.
    uint64_t workSpent() const { return mMeter ? mMeter->spent() : 0; }
    uint64_t groupSlots() const { return mGroupSlots; }
    // Bytes the last encode's builders wrote, for tests.
    uint64_t keptBytes() const { return mMeter ? mMeter->peakKept() : 0; }

    // The most XML text an encode reads, before and after its explicit tags.
    static constexpr size_t kMaxXmlSize = 32u << 20;

    // The text with explicit tags around text that shares an element with child elements.
    // Text that is no XML within the bounds comes back as it is; text whose tagged form would
    // pass kMaxXmlSize is refused with boost::property_tree::xml_parser_error, as the reader
    // refuses text past it.
    static std::string addExplicitTags(const std::string& text);
    boost::property_tree::ptree prepareForEncoding(const boost::property_tree::ptree& tree,
                                                   const std::string& rootPath);
    void copyTree(const boost::property_tree::ptree& source,
                  boost::property_tree::ptree& destination, const std::string& path);
    uint8_t encodeTree(const boost::property_tree::ptree& tree, const std::string& path,
                       bool inArray);
    void flushGroup(bool reset);
    void addToGroup(const std::vector<DescriptorPtr>& list,
                    const boost::property_tree::ptree& value);
    std::string pathFromDescriptor(const std::string& path) const override;

private:
    using DescriptorList = std::shared_ptr<const std::vector<DescriptorPtr>>;

    void chargeWork(uint64_t steps = 1) const;
    bool encloses(const KflDescriptor& registry, uint16_t group, uint16_t current) const;
    bool holdsArrayItems(const boost::property_tree::ptree& element) const;
    // The descriptors at a path, looked up once per path while the registry stays the same;
    // shared, so that a caller's list outlives a drop of the cache.
    DescriptorList descriptorsAt(const KflDescriptor& registry, const std::string& path) const;
    // Takes the registry's index anew when its descriptors changed.
    void refreshIndex(const KflDescriptor& registry) const;

    GroupEncoder mGroupEncoder;
    // The first name of every descriptor path: the names by which elements addressed from the
    // root (the items of named arrays) are known.
    std::set<std::string> mRootNames;
    // Of each descriptor, the container that takes it: the first descriptor by id that is a
    // group listing it or a named array of its items, and whether that one is a group.
    mutable std::unordered_map<uint16_t, std::pair<uint16_t, bool>> mContainerOf;
    mutable std::unordered_map<std::string, DescriptorList> mPathLists;
    // No path longer than this has descriptors: such paths are neither looked up nor kept.
    mutable size_t mLongestPath = 0;
    mutable bool mIndexed = false;
    mutable uint64_t mIndexGeneration = 0;
    mutable std::optional<WorkMeter> mMeter;
    uint64_t mGroupSlots = 0;
    // Bytes of XML text the encode in progress was given (0: a tree).
    uint64_t mTextBytes = 0;
};

}  // namespace BKFL
