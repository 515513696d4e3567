#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "kbem/DecoderBase.h"

namespace BKFL {

// One recorded chunk of a message: where its value goes in the tree and what it says.
struct ChunkData {
    uint16_t id = 0;
    uint32_t format = 0;
    uint8_t precision = 255;
    bool plusMarker = false;
    uint64_t plusPosition = 0;
    std::string path;
    std::string text;
    std::string auxText;
    std::string attributePath;
    std::string attributeValue;
    PathDescriptor::PathType type = PathDescriptor::NOT_SET;
    bool hasReference = false;
    uint32_t referenceFormat = 0;

    ChunkData() = default;
    explicit ChunkData(const PathDescriptor* d);
};

// Decodes a KBEM message into a property tree and KFL XML text. Chunks are recorded in
// message order while the stream parser runs; the tree is built from them on request.
class KflDecoder : public DecoderBase {
public:
    explicit KflDecoder(std::weak_ptr<KflDescriptor> registry);
    ~KflDecoder() override;

    size_t addChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                    size_t available) override;
    void get(std::ostream& out) override;
    boost::property_tree::ptree getData();

    static std::string treeToStr(const boost::property_tree::ptree& tree);
    static void toXmlValue(const PathDescriptor* d, const Value& v, ChunkData& c);
    static void setValue(boost::property_tree::ptree* node, const std::string& name,
                         const ChunkData& c);

    void handleAliasClosingChunk(unsigned count);
    boost::property_tree::ptree* getNodeForPath(const std::string& path) const;
    ChunkData getChunkData(size_t index) const;
    std::string iso8601TimeConversion(const std::string& text, KflFormat format) const;
    size_t recordCount() const { return mRecords.size(); }
    // Bytes of the paths the last tree built looked up and created; each kBytesPerStep of
    // them is a step of the meter. A value of a few bytes whose path has hundreds of parts
    // spends a kilobyte, and each new item of an array whose items nest hundreds of levels
    // deep a quarter of a megabyte: both end at the meter's budget.
    uint64_t treeWork() const { return mTreeWork; }
    static constexpr uint64_t kBytesPerStep = 16;

private:
    size_t record(const PathDescriptor* d, const unsigned char* data, int64_t size,
                  size_t available);
    size_t handleGroupChunk(const PathDescriptor* g, const unsigned char* data, int64_t size,
                            size_t available);
    void handleAliasOpeningChunk(const PathDescriptor* d);
    void resolveAlias(ChunkData& c) const;
    void handleArrayOpeningChunk(const PathDescriptor* d, ChunkData& c);
    void resolveArray(const PathDescriptor* d, ChunkData& c);
    void handleArraySeparatorChunk(ChunkData& c);
    void handleArrayClosingChunk(ChunkData& c);
    size_t handleArrayInGroup(const PathDescriptor* item, const unsigned char* data,
                              uint64_t count, size_t available);
    // Charges building the tree `work` bytes of path to the meter.
    void spendTreeWork(uint64_t work);
    // Keeps a record, its bytes noted by the meter.
    void keepRecord(const ChunkData& c);
    // Makes the nodes of `relative` below `node` (whose path is `base`); `key` takes the path
    // of the node returned.
    boost::property_tree::ptree* setNodeForPath(boost::property_tree::ptree* node,
                                                const std::string& relative, std::string base,
                                                std::string* key = nullptr);
    // Before setValue replaces a subtree of `node` (path `key`), drops the indexed nodes inside
    // it, so that no later value is written through a node the replacement destroyed.
    void forgetReplacedNodes(boost::property_tree::ptree* node, const std::string& key,
                             const std::string& name, const ChunkData& c);

    std::vector<ChunkData> mRecords;
    std::map<std::string, boost::property_tree::ptree*> mNodes;
    uint64_t mTreeWork = 0;
};

}  // namespace BKFL
