#include "kbem/KflParser.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>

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

// What one alias expansion may cost at most, and all of them in one table: aliases of aliases
// may branch without end.
constexpr int kAliasExpansions = 4096;
constexpr uint64_t kAliasWork = uint64_t{1} << 22;

// Expands a path through the registry's aliases: every path it stands for through a chain of
// aliases, in the order of the descriptors, no alias twice on one chain. Aliases are found by
// the prefixes of the path, and each path is expanded once per table.
class AliasResolver {
public:
    explicit AliasResolver(std::vector<DescriptorPtr> aliases)
        : mAliases(std::move(aliases)), mApplied(mAliases.size(), 0), mTrie(1) {
        // bound: one step per alias descriptor, within the table's work allowance
        for (uint32_t i = 0; i < mAliases.size(); ++i) {
            uint32_t n = 0;
            // bound: one step per byte of the alias name
            for (char c : mAliases[i]->aliasName) {
                auto [it, added] = mTrie[n].next.emplace(c, static_cast<uint32_t>(mTrie.size()));
                if (added) mTrie.emplace_back();
                n = it->second;
            }
            mTrie[n].aliases.push_back(i);
        }
    }

    // The expansion of `path`, leaving out alias `skipId` (-1: none) at its first step; `cost`,
    // when given, receives the work its walk took.
    const std::vector<std::string>& expand(const std::string& path, int32_t skipId,
                                           uint64_t* cost = nullptr) {
        auto [it, added] = mMemo.try_emplace({path, skipId});
        if (added) {
            const uint64_t before = mWork;
            walk(path, skipId, it->second.first);
            it->second.second = mWork - before;
        }
        if (cost) *cost = it->second.second;
        return it->second.first;
    }

    // Counts work done elsewhere for this table; false once the table's bound is spent.
    bool spend(uint64_t work) {
        mWork += work;
        if (mWork <= kAliasWork) return true;
        if (!mSpent)
            KBEM_LOG(LOG_LEVEL_ERROR,
                     "KflParser::findArrays: aliases expand too far, rest left out");
        mSpent = true;
        return false;
    }

    uint64_t work() const { return mWork; }
    bool spent() const { return mSpent; }
    // A table kept across updates counts the work of each update on its own.
    void resetWork() { mWork = 0; }

private:
    struct Step {
        std::string path;
        std::vector<uint32_t> candidates;
        size_t next = 0;
        int32_t skipId = -1;
        int64_t applied = -1;
    };
    struct TrieNode {
        std::map<char, uint32_t> next;
        std::vector<uint32_t> aliases;
    };

    // Aliases whose name is the path or a prefix of it ending before a dot, in descriptor order.
    std::vector<uint32_t> candidates(const std::string& path) {
        std::vector<uint32_t> found;
        uint32_t n = 0;
        // bound: one step per byte of the path
        for (size_t i = 0;; ++i) {
            if (i == path.size() || path[i] == '.')
                found.insert(found.end(), mTrie[n].aliases.begin(), mTrie[n].aliases.end());
            if (i == path.size()) break;
            auto it = mTrie[n].next.find(path[i]);
            if (it == mTrie[n].next.end()) break;
            n = it->second;
        }
        spend(path.size() + found.size());
        std::sort(found.begin(), found.end());
        return found;
    }

    // Depth first with a stack of its own, writing each expansion before those it leads to.
    void walk(const std::string& path, int32_t skipId, std::vector<std::string>& out) {
        int budget = kAliasExpansions;
        std::vector<Step> stack;
        stack.push_back(Step{path, candidates(path), 0, skipId, -1});
        // bound: the resolver's budget, spent a step each turn
        while (!stack.empty() && budget > 0 && !mSpent) {
            Step& top = stack.back();
            if (top.next == top.candidates.size()) {
                if (top.applied >= 0) mApplied[static_cast<size_t>(top.applied)] = 0;
                stack.pop_back();
                continue;
            }
            uint32_t a = top.candidates[top.next++];
            const PathDescriptor& alias = *mAliases[a];
            if (alias.id == top.skipId || mApplied[a]) continue;
            mApplied[a] = 1;
            --budget;
            std::string newPath = alias.path + top.path.substr(alias.aliasName.size());
            spend(newPath.size());
            out.push_back(newPath);
            stack.push_back(Step{newPath, candidates(newPath), 0, alias.id, a});
        }
        // bound: the steps of the stack just walked
        for (const auto& step : stack)
            if (step.applied >= 0) mApplied[static_cast<size_t>(step.applied)] = 0;
    }

    std::vector<DescriptorPtr> mAliases;
    std::vector<char> mApplied;
    std::vector<TrieNode> mTrie;
    std::map<std::pair<std::string, int32_t>, std::pair<std::vector<std::string>, uint64_t>> mMemo;
    uint64_t mWork = 0;
    bool mSpent = false;
};

// The entries of one '+' descriptor: its own, then those its prefix stands for through
// aliases.
struct Entries {
    std::string key;
    std::string element;
    bool viaAliases = false;
    std::string prefix;
    std::string suffix;
    int32_t skipId = -1;
};

// The entry of descriptor `d`, false when it makes none. `single(prefix, elementPath)` tells
// whether every path under the prefix is the element's path or lies below it.
template <typename Single>
bool entryOf(const PathDescriptor& d, uint32_t version, Single&& single, Entries& out) {
    if (!d.plusMarker) return false;
    if (version != 0 && !(version > kKbemVersion0102 + 1) &&
        d.path == "Settings.CustomModes.CustomMode.MoveTags")
        return false;
    size_t plus = static_cast<size_t>(std::min<uint64_t>(d.plusPosition, d.path.size()));
    std::string prefix = d.path.substr(0, plus);
    std::string rest = plus == 0 ? d.path : d.path.substr(std::min(plus + 1, d.path.size()));
    size_t dot = rest.find('.');
    bool restHadDot = dot != std::string::npos;
    if (restHadDot && dot >= 1) rest.erase(dot);
    if (plus == 0) {
        out = Entries{restHadDot ? rest : std::string(), "", false, "", "", -1};
        return true;
    }
    std::string elementPath = prefix + "." + rest;
    // Only an alias can leave itself out, so the expansion of other descriptors is shared.
    int32_t skipId = d.aliasName.empty() ? -1 : d.id;
    if (single(prefix, elementPath))
        out = Entries{prefix, rest, true, prefix, "", skipId};
    else
        out = Entries{elementPath, "", true, prefix, rest, skipId};
    return true;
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
    // bound: calls the other overload once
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
                           std::map<std::string, std::string>& arrays, uint64_t* work) {
    std::map<std::string, std::string> table;
    if (work) *work = 1;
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
    // bound: one step per descriptor of the registry
    for (const auto& l : descriptors) {
        if (l->aliasName.empty())
            paths.emplace_back(l->path);
        else
            aliases.push_back(l);
    }
    std::sort(paths.begin(), paths.end());
    auto single = [&](const std::string& prefix, const std::string& elementPath) {
        const size_t under = countWithPrefix(paths, prefix + ".");
        auto same = std::equal_range(paths.begin(), paths.end(), std::string_view(elementPath));
        const size_t element = static_cast<size_t>(same.second - same.first) +
                               countWithPrefix(paths, elementPath + ".");
        return under == element;
    };
    std::vector<Entries> entries;
    // bound: one step per descriptor of the registry
    for (const auto& d : descriptors) {
        Entries e;
        if (entryOf(*d, version, single, e)) entries.push_back(std::move(e));
    }
    // The last write of a key holds, so the entries are taken from the last descriptor back,
    // each key kept at its first sight; a descriptor repeating the alias entries of a later
    // one adds nothing and is not expanded again.
    AliasResolver resolver(std::move(aliases));
    std::set<std::tuple<std::string, int32_t, std::string, std::string>> expanded;
    // bound: one step per entry, each expanded once within the resolver's budget
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (e->viaAliases && expanded.emplace(e->prefix, e->skipId, e->suffix, e->element).second) {
            const auto& paths = resolver.expand(e->prefix, e->skipId);
            // bound: the resolver's budget, spent per path byte
            for (auto p = paths.rbegin(); p != paths.rend() && resolver.spend(p->size()); ++p)
                table.emplace(e->suffix.empty() ? *p : *p + "." + e->suffix, e->element);
        }
        table.emplace(e->key, e->element);
    }
    // A sort, lookup or insertion takes up to log2 of the number of descriptors (ids are 16
    // bits) or of entries.
    if (work) {
        *work +=
            16 * (uint64_t(descriptors.size()) + table.size()) + entries.size() + resolver.work();
        // bound: one step per descriptor of the registry
        for (const auto& l : descriptors) *work += l->aliasName.size();
    }
    arrays.swap(table);
}

// The registry's paths as a tree of their dotted parts, each node counting the paths at it or
// below; the '+' descriptors by id, each with the keys of its entry; each key with the ids
// that make it, the last id's element holding.
struct LegacyArrayTable::State {
    struct Node {
        std::map<std::string, uint32_t> children;
        uint64_t total = 0;
        uint64_t exact = 0;
        std::set<uint16_t> group;  // '+' descriptors whose prefix is this node's path
    };
    struct Plus {
        DescriptorPtr d;
        bool has = false;
        Entries e;
        std::set<std::string> keys;
        uint64_t cost = 0;
    };

    std::vector<Node> nodes = std::vector<Node>(1);
    std::map<uint16_t, Plus> plus;
    std::map<std::string, std::map<uint16_t, std::string>> owners;
    std::unique_ptr<AliasResolver> resolver;
    uint32_t version = 0;
    uint64_t upper = 0;  // the alias work of every entry on its own: more than the table's
    uint64_t work = 0;
    bool usable = true;

    // The nodes of `path`, from its first part on; created as needed when `create`.
    std::vector<uint32_t> walk(const std::string& path, bool create) {
        std::vector<uint32_t> found;
        uint32_t n = 0;
        size_t start = 0;
        work += path.size() + 1;
        // bound: one step per part of the path
        for (;;) {
            size_t dot = path.find('.', start);
            std::string part =
                path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            auto it = nodes[n].children.find(part);
            if (it == nodes[n].children.end()) {
                if (!create) return found;
                it = nodes[n].children.emplace(part, static_cast<uint32_t>(nodes.size())).first;
                nodes.emplace_back();
            }
            n = it->second;
            found.push_back(n);
            if (dot == std::string::npos) return found;
            start = dot + 1;
        }
    }

    void count(const std::string& path, int delta) {
        std::vector<uint32_t> found = walk(path, true);
        // bound: the nodes of one path's walk
        for (uint32_t n : found) nodes[n].total += static_cast<uint64_t>(delta);
        nodes[found.back()].exact += static_cast<uint64_t>(delta);
    }

    uint64_t under(const std::string& path) {
        std::vector<uint32_t> found = walk(path, false);
        if (found.empty() || std::count(path.begin(), path.end(), '.') + 1 !=
                                 static_cast<std::ptrdiff_t>(found.size()))
            return 0;
        return nodes[found.back()].total - nodes[found.back()].exact;
    }

    uint64_t subtree(const std::string& path) {
        std::vector<uint32_t> found = walk(path, false);
        if (found.empty() || std::count(path.begin(), path.end(), '.') + 1 !=
                                 static_cast<std::ptrdiff_t>(found.size()))
            return 0;
        return nodes[found.back()].total;
    }

    // The node a '+' descriptor's entry depends on: its prefix; none for a mark in front.
    int64_t groupNode(const PathDescriptor& d) {
        size_t cut = static_cast<size_t>(std::min<uint64_t>(d.plusPosition, d.path.size()));
        if (cut == 0) return -1;
        return walk(d.path.substr(0, cut), true).back();
    }

    void drop(uint16_t id, Plus& p, std::map<std::string, bool>& touched) {
        // bound: the keys of one plus descriptor
        for (const auto& key : p.keys) {
            touched.emplace(key, true);
            auto it = owners.find(key);
            it->second.erase(id);
            if (it->second.empty()) owners.erase(it);
        }
        p.keys.clear();
        upper -= p.cost;
        p.cost = 0;
    }

    void make(uint16_t id, Plus& p, std::map<std::string, bool>& touched) {
        auto single = [&](const std::string& prefix, const std::string& elementPath) {
            return under(prefix) == subtree(elementPath);
        };
        p.has = entryOf(*p.d, version, single, p.e);
        if (!p.has) return;
        if (p.e.viaAliases) {
            resolver->resetWork();
            uint64_t cost = 0;
            const auto& paths = resolver->expand(p.e.prefix, p.e.skipId, &cost);
            if (resolver->spent()) usable = false;
            // bound: the resolver's budget, charged per path byte to the cost
            for (const auto& path : paths) {
                cost += path.size();
                p.keys.insert(p.e.suffix.empty() ? path : path + "." + p.e.suffix);
            }
            p.cost = cost;
            upper += cost;
            work += cost;
        }
        p.keys.insert(p.e.key);
        // bound: the keys of one plus descriptor
        for (const auto& key : p.keys) {
            touched.emplace(key, owners.count(key) > 0);
            owners[key][id] = p.e.element;
        }
        work += p.keys.size();
    }
};

LegacyArrayTable::LegacyArrayTable() = default;
LegacyArrayTable::~LegacyArrayTable() = default;

void LegacyArrayTable::build(const std::shared_ptr<KflDescriptor>& registry) {
    uint64_t work = 0;
    KflParser::findArrays(registry, mTable, &work);
    mWork += work;
    mState = std::make_unique<State>();
    State& s = *mState;
    if (!registry) {
        s.usable = false;
        return;
    }
    std::vector<DescriptorPtr> descriptors = registry->getDescriptors();
    s.version = registry->version();
    std::vector<DescriptorPtr> aliases;
    // bound: one step per descriptor of the registry
    for (const auto& d : descriptors) {
        if (d->aliasName.empty())
            s.count(d->path, 1);
        else
            aliases.push_back(d);
    }
    s.resolver = std::make_unique<AliasResolver>(std::move(aliases));
    std::map<std::string, bool> touched;
    // bound: one step per descriptor of the registry
    for (const auto& d : descriptors) {
        if (!d->plusMarker) continue;
        State::Plus& p = s.plus[d->id];
        p.d = d;
        int64_t group = s.groupNode(*d);
        if (group >= 0) s.nodes[static_cast<size_t>(group)].group.insert(d->id);
        s.make(d->id, p, touched);
        // Entries kept one by one cost more than the shared expansions of the table: past
        // the table's bound they are not kept.
        if (!s.usable || s.upper > kAliasWork) break;
    }
    // The entries are kept only where they give the table derived from the whole registry,
    // which they do while no alias expansion reaches its bound.
    if (s.usable && s.upper <= kAliasWork) {
        auto t = mTable.begin();
        // bound: one step per key of the table, within kAliasWork
        for (const auto& [key, owners] : s.owners) {
            if (t == mTable.end() || t->first != key || t->second != owners.rbegin()->second) {
                s.usable = false;
                break;
            }
            ++t;
        }
        if (t != mTable.end()) s.usable = false;
    } else {
        s.usable = false;
    }
    mWork += s.work;
    s.work = 0;
}

bool LegacyArrayTable::update(const DescriptorPtr& before, const DescriptorPtr& after,
                              std::vector<std::string>& added, std::vector<std::string>& removed) {
    if (!mState || !mState->usable) return false;
    if ((before && !before->aliasName.empty()) || (after && !after->aliasName.empty()))
        return false;
    if (!before && !after) return true;
    State& s = *mState;
    const uint16_t id = after ? after->id : before->id;
    // The entries that may change: this id's and those of the '+' marks whose prefix lies
    // above a path that comes or goes.
    std::set<uint16_t> affected{id};
    auto above = [&](const std::string& path) {
        std::vector<uint32_t> found = s.walk(path, true);
        // bound: the nodes of one path's walk
        for (size_t i = 0; i + 1 < found.size(); ++i) {
            const auto& group = s.nodes[found[i]].group;
            affected.insert(group.begin(), group.end());
            s.work += group.size();
        }
    };
    const bool pathMoves = !before || !after || before->path != after->path;
    if (pathMoves) {
        if (before) above(before->path);
        if (after) above(after->path);
        if (before) s.count(before->path, -1);
        if (after) s.count(after->path, 1);
    }
    std::map<std::string, bool> touched;
    auto old = s.plus.find(id);
    if (old != s.plus.end()) {
        s.drop(id, old->second, touched);
        int64_t group = s.groupNode(*old->second.d);
        if (group >= 0) s.nodes[static_cast<size_t>(group)].group.erase(id);
        s.plus.erase(old);
    }
    if (after && after->plusMarker) {
        State::Plus& p = s.plus[id];
        p.d = after;
        int64_t group = s.groupNode(*after);
        if (group >= 0) s.nodes[static_cast<size_t>(group)].group.insert(id);
    }
    // bound: the descriptors a change touched
    for (uint16_t a : affected) {
        auto it = s.plus.find(a);
        if (it == s.plus.end()) continue;
        if (a != id) s.drop(a, it->second, touched);
        s.make(a, it->second, touched);
        if (!s.usable || s.upper > kAliasWork) {
            s.usable = false;
            mWork += s.work;
            s.work = 0;
            return false;
        }
    }
    // bound: the keys a change touched
    for (const auto& [key, was] : touched) {
        auto it = s.owners.find(key);
        if (it != s.owners.end()) {
            mTable[key] = it->second.rbegin()->second;
            if (!was) added.push_back(key);
        } else {
            mTable.erase(key);
            if (was) removed.push_back(key);
        }
    }
    mWork += s.work + touched.size();
    s.work = 0;
    return s.usable && s.upper <= kAliasWork;
}

}  // namespace BKFL
