#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kbem/KflDescriptor.h"
#include "kbem/TimelineJsonFormatter.h"
#include "platform/json/Value.h"

namespace BKFL {

// Front door of the codec: keeps a descriptor registry across calls (its own or one shared
// with other facades, also on other threads) and decodes KBEM messages into JSON text, JSON
// values, timeline samples and timeline parts. Bad input ends in a KbemException.
class KflParser {
public:
    KflParser();
    explicit KflParser(std::shared_ptr<KflDescriptor> registry);

    const std::shared_ptr<KflDescriptor>& descriptor() const { return mDescriptor; }
    const std::vector<uint8_t>& data() const { return mData; }

    // Encoders: the message goes to data(); the result is its size, 0 when none was built.
    // Failures are logged, never thrown.
    size_t encode(const boost::property_tree::ptree& tree, const std::string& rootPath,
                  unsigned long maxChunkSize);
    size_t encode(const std::string& kflXml, const std::string& rootPath,
                  unsigned long maxChunkSize);
    size_t encodeJson(const std::string& json, unsigned long maxChunkSize);

    // One pass: descriptors must stand before the data they describe.
    boost::property_tree::ptree decode(const void* data, size_t size);
    void decodeToKfl(const void* data, size_t size, std::ostream& out);

    void decodeToJson(const void* data, size_t size, std::ostream& out, bool embed);
    sjson::Value decodeToJson(const void* data, size_t size, bool enumsAsNumbers);
    void decodeToJson(const void* data, size_t size, std::vector<std::string>& parts,
                      TimelineJsonFormatter::Options options);
    void decodeToJson(const void* data, size_t size, const std::string& outputPath,
                      std::vector<std::string>& parts, TimelineJsonFormatter::Options options);

    bool isTimeline(const std::vector<uint8_t>& message) const;
    void decodeTimelineSamplesToJson(const std::vector<uint8_t>& message, std::ostream& out,
                                     bool embed);
    void decodeTimelineSamplesToJson(const std::vector<uint8_t>& message,
                                     const std::function<void(sjson::Object&)>& onSample);

    // Array paths of messages older than version 1.13, derived from the '+' marks of the
    // registry's descriptors: array path to the name of its single kind of element ("" when
    // its elements are of several kinds). `work`, when given, receives the steps it took.
    static void findArrays(std::weak_ptr<KflDescriptor> registry,
                           std::map<std::string, std::string>& arrays, uint64_t* work = nullptr);

private:
    template <typename F>
    size_t runEncoder(F&& encode);

    std::shared_ptr<KflDescriptor> mDescriptor;
    std::vector<uint8_t> mData;
};

// The table of findArrays kept across descriptor changes: a descriptor replaced by another of
// the same id updates the entries of the '+' marks whose prefix lies above its paths, instead
// of deriving the whole table again.
class LegacyArrayTable {
public:
    LegacyArrayTable();
    ~LegacyArrayTable();

    // Derives the table from the registry as findArrays does.
    void build(const std::shared_ptr<KflDescriptor>& registry);
    // Takes `after` in place of `before` (one id; null: none), adding the keys that appear to
    // `added` and those gone to `removed`. False when an alias takes part or the aliases could
    // reach their bound: then the table must be built again.
    bool update(const DescriptorPtr& before, const DescriptorPtr& after,
                std::vector<std::string>& added, std::vector<std::string>& removed);
    const std::map<std::string, std::string>& table() const { return mTable; }
    // Steps taken so far by builds and updates.
    uint64_t work() const { return mWork; }

private:
    struct State;
    std::map<std::string, std::string> mTable;
    std::unique_ptr<State> mState;
    uint64_t mWork = 0;
};

}  // namespace BKFL
