#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <set>
#include <string>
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
    size_t encode(const boost::property_tree::ptree& tree, const std::string& rootPath,
                  unsigned long maxChunkSize);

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
    bool encloses(const KflDescriptor& registry, uint16_t group, uint16_t current) const;
    bool holdsArrayItems(const boost::property_tree::ptree& element) const;

    GroupEncoder mGroupEncoder;
    // The first name of every descriptor path: the names by which elements addressed from the
    // root (the items of named arrays) are known.
    std::set<std::string> mRootNames;
};

}  // namespace BKFL
