#include "kbem/KflParser.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string_view>

#include "kbem/JsonDecoder.h"
#include "kbem/JsonEncoder.h"
#include "kbem/KbemLog.h"
#include "kbem/KflDecoder.h"
#include "kbem/KflEncoder.h"
#include "kbem/KflStreamParser.h"
#include "kbem/TimelineJsonDecoder.h"

namespace BKFL {

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/KflParser";

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Reads the descriptors first, wherever they stand, then the whole message again with its
// data, so that descriptors placed after their data still apply.
void twoPassDecode(DecoderBase& decoder, const void* data, size_t size) {
    DataBuffer buffer{static_cast<const unsigned char*>(data), size, 0};
    KflStreamParser descriptors(true);
    uint64_t read = descriptors.parse(decoder, buffer, true);
    if (read != 0 && !descriptors.mNoDataChunks) {
        buffer.position = 0;
        KflStreamParser full(false);
        full.parse(decoder, buffer, true);
    }
}

void onePassDecode(DecoderBase& decoder, const void* data, size_t size) {
    DataBuffer buffer{static_cast<const unsigned char*>(data), size, 0};
    KflStreamParser parser(false);
    parser.parse(decoder, buffer, true);
}

// Runs a decode; failures other than the codec's own (a JSON type error of a malformed
// message, a bad allocation for an absurd size) reach the caller as KbemException too.
template <typename F>
auto guarded(F&& decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const KbemException&) {
        throw;
    } catch (const std::exception& e) {
        throw KbemException(std::string("KflParser: cannot decode message: ") + e.what());
    }
}

// Number of sorted `paths` that begin with `prefix`.
size_t countWithPrefix(const std::vector<std::string_view>& paths, const std::string& prefix) {
    auto first = std::lower_bound(paths.begin(), paths.end(), std::string_view(prefix));
    auto last = std::partition_point(first, paths.end(), [&](std::string_view p) {
        return p.compare(0, prefix.size(), prefix) == 0;
    });
    return static_cast<size_t>(last - first);
}

void resolveAliases(const std::vector<DescriptorPtr>& descriptors,
                    std::map<std::string, std::string>& arrays, uint16_t skipId,
                    const std::string& path, const std::string& suffix,
                    const std::string& elementName, std::set<uint16_t>& applied, int& budget) {
    for (const auto& a : descriptors) {
        if (budget <= 0) return;
        if (!a || a->id == skipId || a->aliasName.empty()) continue;
        if (!startsWith(path + ".", a->aliasName + ".")) continue;
        // An alias already applied on this chain would loop (A to B, B to A).
        if (!applied.insert(a->id).second) continue;
        --budget;
        std::string newPath = a->path + path.substr(a->aliasName.size());
        arrays[suffix.empty() ? newPath : newPath + "." + suffix] = elementName;
        resolveAliases(descriptors, arrays, a->id, newPath, suffix, elementName, applied, budget);
        applied.erase(a->id);
    }
}

}  // namespace

KflParser::KflParser() : mDescriptor(std::make_shared<KflDescriptor>()) {}

KflParser::KflParser(std::shared_ptr<KflDescriptor> registry)
    : mDescriptor(registry ? std::move(registry) : std::make_shared<KflDescriptor>()) {}

template <typename F>
size_t KflParser::runEncoder(F&& encode) {
    mData.clear();
    try {
        mData = encode();
    } catch (const std::exception& e) {
        // A value the builder cannot read (a date-time out of the calendar) ends the
        // encoding: a message with that value missing is not handed out as if complete.
        KBEM_LOG(LOG_LEVEL_ERROR, "KflParser::encode: %s", e.what());
        mData.clear();
    }
    return mData.size();
}

size_t KflParser::encode(const boost::property_tree::ptree& tree, const std::string& rootPath,
                         unsigned long maxChunkSize) {
    return runEncoder([&] {
        KflEncoder encoder(mDescriptor);
        encoder.encode(tree, rootPath, maxChunkSize);
        return encoder.getData();
    });
}

size_t KflParser::encode(const std::string& kflXml, const std::string& rootPath,
                         unsigned long maxChunkSize) {
    return runEncoder([&] {
        KflEncoder encoder(mDescriptor);
        encoder.encode(kflXml, rootPath, maxChunkSize);
        return encoder.getData();
    });
}

size_t KflParser::encodeJson(const std::string& json, unsigned long maxChunkSize) {
    return runEncoder([&] {
        JsonEncoder encoder(mDescriptor);
        // Text that is not JSON leaves a bare header: nothing to send, so nothing is handed out.
        if (encoder.encode(json, maxChunkSize) == 0) return std::vector<uint8_t>();
        return encoder.getData();
    });
}

boost::property_tree::ptree KflParser::decode(const void* data, size_t size) {
    return guarded([&] {
        KflDecoder decoder(mDescriptor);
        onePassDecode(decoder, data, size);
        return decoder.getData();
    });
}

void KflParser::decodeToKfl(const void* data, size_t size, std::ostream& out) {
    guarded([&] {
        KflDecoder decoder(mDescriptor);
        onePassDecode(decoder, data, size);
        decoder.get(out);
    });
}

void KflParser::decodeToJson(const void* data, size_t size, std::ostream& out, bool embed) {
    guarded([&] {
        JsonDecoder decoder(mDescriptor, false);
        twoPassDecode(decoder, data, size);
        decoder.get(out, embed);
    });
}

sjson::Value KflParser::decodeToJson(const void* data, size_t size, bool enumsAsNumbers) {
    return guarded([&] {
        JsonDecoder decoder(mDescriptor, enumsAsNumbers);
        twoPassDecode(decoder, data, size);
        return decoder.get();
    });
}

void KflParser::decodeToJson(const void* data, size_t size, std::vector<std::string>& parts,
                             TimelineJsonFormatter::Options options) {
    decodeToJson(data, size, std::string(), parts, options);
}

void KflParser::decodeToJson(const void* data, size_t size, const std::string& outputPath,
                             std::vector<std::string>& parts,
                             TimelineJsonFormatter::Options options) {
    guarded([&] {
        JsonDecoder decoder(mDescriptor, false);
        twoPassDecode(decoder, data, size);
        TimelineJsonFormatter formatter(mDescriptor, options, outputPath);
        parts = formatter.split(decoder.get());
    });
}

bool KflParser::isTimeline(const std::vector<uint8_t>& message) const {
    return guarded([&] { return TimelineJsonDecoder::isValid(*mDescriptor, message); });
}

void KflParser::decodeTimelineSamplesToJson(const std::vector<uint8_t>& message, std::ostream& out,
                                            bool embed) {
    guarded([&] {
        TimelineJsonDecoder decoder(mDescriptor, &out, embed);
        twoPassDecode(decoder, message.data(), message.size());
        decoder.finalize();
    });
}

void KflParser::decodeTimelineSamplesToJson(const std::vector<uint8_t>& message,
                                            const std::function<void(sjson::Object&)>& onSample) {
    guarded([&] {
        TimelineJsonDecoder decoder(mDescriptor, onSample);
        twoPassDecode(decoder, message.data(), message.size());
        decoder.finalize();
    });
}

void KflParser::findArrays(std::weak_ptr<KflDescriptor> registry,
                           std::map<std::string, std::string>& arrays) {
    std::map<std::string, std::string> table;
    auto r = registry.lock();
    if (!r) {
        arrays.swap(table);
        return;
    }
    std::vector<DescriptorPtr> descriptors = r->getDescriptors();
    uint32_t version = r->version();
    // Sorted once, the paths below any prefix form one range: no walk of every descriptor per
    // '+' mark. Only aliases take part in alias resolution.
    std::vector<std::string_view> paths;
    std::vector<DescriptorPtr> aliases;
    for (const auto& l : descriptors) {
        if (l->aliasName.empty())
            paths.emplace_back(l->path);
        else
            aliases.push_back(l);
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& d : descriptors) {
        if (!d->plusMarker) continue;
        if (version != 0 && !(version > kKbemVersion0102 + 1) &&
            d->path == "Settings.CustomModes.CustomMode.MoveTags")
            continue;
        size_t plus = static_cast<size_t>(std::min<uint64_t>(d->plusPosition, d->path.size()));
        std::string prefix = d->path.substr(0, plus);
        std::string rest = plus == 0 ? d->path : d->path.substr(std::min(plus + 1, d->path.size()));
        size_t dot = rest.find('.');
        bool restHadDot = dot != std::string::npos;
        if (restHadDot && dot >= 1) rest.erase(dot);
        if (plus == 0) {
            table[restHadDot ? rest : std::string()] = "";
            continue;
        }
        std::string elementPath = prefix + "." + rest;
        // Single when every path under the prefix is the element's path or lies below it.
        const size_t under = countWithPrefix(paths, prefix + ".");
        auto same = std::equal_range(paths.begin(), paths.end(), std::string_view(elementPath));
        const size_t element = static_cast<size_t>(same.second - same.first) +
                               countWithPrefix(paths, elementPath + ".");
        bool single = under == element;
        std::set<uint16_t> applied;
        // Aliases of aliases may branch; their expansion is bounded per descriptor.
        int budget = 4096;
        if (single) {
            table[prefix] = rest;
            resolveAliases(aliases, table, d->id, prefix, std::string(), rest, applied, budget);
        } else {
            table[elementPath] = "";
            resolveAliases(aliases, table, d->id, prefix, rest, std::string(), applied, budget);
        }
    }
    arrays.swap(table);
}

}  // namespace BKFL
