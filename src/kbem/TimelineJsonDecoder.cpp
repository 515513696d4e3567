#include "kbem/TimelineJsonDecoder.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <tuple>
#include <unordered_map>

#include "kbem/KbemLog.h"
#include "kbem/KflStreamParser.h"
#include "kbem/WorkMeter.h"
#include "platform/json/JsonText.h"

namespace BKFL {

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/TimelineJsonDecoder";
const std::string kSamples = "Samples";

struct CurrentArrayItem {
    std::string path;
    uint16_t id = 0;
};

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

const PathDescriptor* followReferences(const PathDescriptor* d) {
    // References never point at references, but the loop is bounded all the same.
    // bound: 16 steps at most
    for (int i = 0; i < 16 && d->reference; ++i) d = d->reference.get();
    return d;
}

// Whether `s` is "Samples", in place: asked for every value of a timeline.
bool isSamples(const std::string& s) {
    return s.size() == 7 && std::memcmp(s.data(), "Samples", 7) == 0;
}

bool isMatching(const PathDescriptor* t, const std::string& container) {
    return startsWith(t->path, container + ".") && t->plusMarker &&
           t->plusPosition == container.size();
}

// Whether the chunks of descriptors are children of Samples, walked once per group and array
// state while the registry stays the same: a group's answer (and the state it leaves) is kept,
// so groups listing one member twice, or groups of groups, cost their members once. Every step
// is charged to the check's meter.
class SamplesCheck {
public:
    // Steps a byte of the message may cost, and the floor (the first walk of groups of the
    // registry the message did not bring).
    static constexpr uint64_t kWorkPerByte = 16;
    static constexpr uint64_t kWorkFloor = 1u << 16;
    static constexpr unsigned kMaxDepth = 64;

    explicit SamplesCheck(uint64_t messageBytes)
        : mMeter(messageBytes, kWorkPerByte, kWorkFloor, 0, 0, "KBEM timeline check") {}

    bool isChildOfSamples(const KflDescriptor& registry, const PathDescriptor* d,
                          CurrentArrayItem& item) {
        if (registry.generation() != mGeneration) {
            mKnown.clear();
            mGeneration = registry.generation();
        }
        return walk(registry, d, item, 0).ok;
    }

    uint64_t spent() const { return mMeter.spent(); }

private:
    struct Answer {
        bool ok = false;
        unsigned height = 0;  // levels of groups below the descriptor that were walked
        bool cut = false;     // false only because the walk went deeper than kMaxDepth
    };
    struct Known {
        bool ok;
        unsigned height;
        CurrentArrayItem after;
    };
    using Key = std::tuple<const PathDescriptor*, std::string, uint16_t>;
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<const void*>()(std::get<0>(k)) ^
                   (std::hash<std::string>()(std::get<1>(k)) * 31) ^ std::get<2>(k);
        }
    };

    Answer walk(const KflDescriptor& registry, const PathDescriptor* d, CurrentArrayItem& item,
                unsigned depth) {
        mMeter.charge();
        if (!d) return {};
        if (depth > kMaxDepth) return {false, 0, true};
        switch (d->type) {
            case PathDescriptor::PATH: {
                const PathDescriptor* t = followReferences(d);
                if (!item.path.empty())
                    return {t->path == item.path || startsWith(t->path, item.path + "."), 0,
                            false};
                if (item.id != 0) return {registry.isInGroup(t->id, item.id), 0, false};
                return {startsWith(t->path, kSamples + "."), 0, false};
            }
            case PathDescriptor::GROUP: {
                Key key{d, item.path, item.id};
                auto known = mKnown.find(key);
                if (known != mKnown.end()) {
                    if (!known->second.ok) return {};
                    if (depth + known->second.height > kMaxDepth) return {false, 0, true};
                    item = known->second.after;
                    return {true, known->second.height, false};
                }
                CurrentArrayItem state = item;
                unsigned height = 0;
                for (uint16_t id : d->groupIds) {
                    mMeter.charge();
                    DescriptorPtr m = registry.getDescriptor(id);
                    // bound: kMaxDepth levels; a group's answer is kept, so each group is
                    // walked once per array state
                    Answer a = m ? walk(registry, m.get(), state, depth + 1) : Answer{};
                    if (!a.ok) {
                        // A walk cut by depth says nothing of a walk from less deep.
                        if (!a.cut) mKnown.emplace(std::move(key), Known{false, 0, {}});
                        return {false, 0, a.cut};
                    }
                    height = std::max(height, a.height + 1);
                }
                mKnown.emplace(std::move(key), Known{true, height, state});
                item = std::move(state);
                return {true, height, false};
            }
            case PathDescriptor::NAMED_ARRAY_OPENING:
                if (d->path != kSamples) return {};
                item.path = d->arrayItemPath;
                item.id = d->arrayItemId;
                return {true, 0, false};
            case PathDescriptor::ARRAY_OPENING:
            case PathDescriptor::ARRAY_SEPARATOR:
                return {true, 0, false};
            case PathDescriptor::ARRAY_CLOSING:
                item = CurrentArrayItem();
                return {true, 0, false};
            default:
                return {};
        }
    }

    WorkMeter mMeter;
    uint64_t mGeneration = ~uint64_t(0);
    std::unordered_map<Key, Known, KeyHash> mKnown;
};

}  // namespace

TimelineJsonDecoder::TimelineJsonDecoder(std::weak_ptr<KflDescriptor> registry,
                                         std::ostream* stream, bool embed)
    : JsonDecoder(registry, false),
      mEmbedAttributes(embed),
      mFormatter(registry, TimelineJsonFormatter::Options(), std::string()),
      mStream(stream) {}

TimelineJsonDecoder::TimelineJsonDecoder(std::weak_ptr<KflDescriptor> registry,
                                         SampleCallback callback)
    : JsonDecoder(registry, false),
      mFormatter(registry, TimelineJsonFormatter::Options(), std::string()),
      mSampleCallback(std::move(callback)) {}

bool TimelineJsonDecoder::isValid(const KflDescriptor& registry,
                                  const std::vector<uint8_t>& message, uint64_t* work) {
    if (message.size() < 8 || std::memcmp(message.data(), "KBEM", 4) != 0) return false;
    if (message.size() == 8) return true;
    KflDescriptor copy(registry);
    CurrentArrayItem item;
    SamplesCheck check(message.size());
    struct Report {
        const SamplesCheck& check;
        uint64_t* work;
        ~Report() {
            if (work) *work = check.spent();
        }
    } report{check, work};
    DataBuffer buffer{message.data(), message.size(), 8};
    // bound: each chunk read advances the position by its header at least
    while (buffer.position < buffer.size) {
        KflStreamParser::ChunkHeader h = KflStreamParser::parseChunkHeader(buffer);
        uint64_t left = buffer.position < buffer.size ? buffer.size - buffer.position : 0;
        if (h.size > left) return false;
        const unsigned char* payload = buffer.data + buffer.position;
        buffer.position += h.size;
        if (h.id == 0) {
            if (h.size == 0 || !copy.parseDescriptor(payload, h.size)) return false;
            continue;
        }
        if (!check.isChildOfSamples(copy, copy.getDescriptor(h.id).get(), item)) return false;
    }
    return buffer.position == buffer.size;
}

bool TimelineJsonDecoder::isNewSample(const PathDescriptor* d) const {
    if (!d || d->baseOnly) return false;
    const PathDescriptor* t = followReferences(d);
    switch (resolveArrayLevel()) {
        case 1:
        case 2:
            return isMatching(t, kSamples);
        case 4: {
            if (t->type == PathDescriptor::ARRAY_SEPARATOR) return true;
            if (mOpenArrays.size() != 1 || !isSamples(mOpenArrays.front().arrayPath)) return false;
            const OpenArrayData& e = mOpenArrays.front();
            if (!e.itemGroupIds.empty()) return t->id == e.itemGroupIds.front();
            return t->path == e.itemPath || isMatching(t, e.itemPath);
        }
        default:
            return false;
    }
}

size_t TimelineJsonDecoder::addChunk(const PathDescriptor* d, const unsigned char* data,
                                     int64_t size, size_t available) {
    if (isNewSample(d)) handleSample(mRoot);
    // bound: the base's, which does not call back
    return JsonDecoder::addChunk(d, data, size, available);
}

void TimelineJsonDecoder::handleSample(sjson::Value& document) {
    if (document.type() != sjson::Value::Type::Object) return;
    auto& root = document.getObject();
    auto samples = root.find(kSamples);
    if (samples == root.end() || samples->second.type() != sjson::Value::Type::Array ||
        samples->second.getArray().empty())
        return;
    if (mEmbedAttributes && mDescriptorsChanged) {
        mFormatter =
            TimelineJsonFormatter(mRegistry, TimelineJsonFormatter::Options(), std::string());
        // Before 1.13 the same flag also rebuilds the array table, which clears it; from 1.13
        // on nothing else reads it.
        if (arraySupport() & 4) mDescriptorsChanged = false;
    }
    // The samples are handed on and let go: walks into them are taken again.
    documentChanged();
    auto& items = samples->second.getArray();
    if (items.size() >= 2)
        KBEM_LOG(LOG_LEVEL_ERROR,
                 "TimelineJsonDecoder::handleSample: More than one sample pending");
    // bound: the items of one sample's array, whose values the decode charged
    for (auto& item : items) {
        if (mEmbedAttributes && item.type() == sjson::Value::Type::Object) {
            mFormatter.convertIBItoData(item.getObject());
            mFormatter.embedAttributes(item.getObject());
        }
        outputSample(item);
    }
    items.clear();
    // The samples written are no longer held.
    mMeter.release(mMeter.kept() - mKeptBeforeSample);
    mKeptBeforeSample = mMeter.kept();
}

void TimelineJsonDecoder::outputSample(sjson::Value& sample) {
    if (mSampleCallback) {
        mSampleCallback(sample.getObject());  // a sample that is not an object throws
        return;
    }
    if (!mStream) return;
    mText.clear();
    if (mFirstSample) {
        mText = "{\"Samples\":[";
        mFirstSample = false;
    } else {
        mText = ",";
    }
    sjson::write(sample, mText);
    mStream->write(mText.data(), static_cast<std::streamsize>(mText.size()));
}

void TimelineJsonDecoder::finalize() {
    handleSample(mRoot);
    if (!mStream) return;
    if (mFirstSample) {
        *mStream << "{\"Samples\":[";
        mFirstSample = false;
    }
    *mStream << "]}";
}

}  // namespace BKFL
