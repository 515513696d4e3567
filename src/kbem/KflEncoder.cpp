#include "kbem/KflEncoder.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <limits>

#include "core/common/BoundedXml.h"
#include "kbem/DecoderBase.h"
#include "kbem/KbemLog.h"

namespace BKFL {

namespace pt = boost::property_tree;

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/KflEncoder";
// XML comes from outside: its size and nesting are bounded before the recursive reader and
// the recursive walks below see it.
constexpr unsigned kMaxXmlDepth = 256;
constexpr Util::XmlBounds kXmlBounds{KflEncoder::kMaxXmlSize, kMaxXmlDepth};
constexpr unsigned kMaxEnclosingSteps = 64;

pt::ptree textNode(const std::string& text) {
    pt::ptree n;
    n.put_value(text);
    return n;
}

pt::ptree::path_type key(const std::string& name) { return pt::ptree::path_type(name, '\0'); }

struct TreeShape {
    uint64_t nodes = 1;
    bool tooDeep = false;
};

// The nodes of the tree and whether it nests deeper than maxDepth levels below its root, found
// without recursion; the walk stops at the first node past the bound.
TreeShape measure(const pt::ptree& tree, uint64_t maxDepth) {
    TreeShape shape;
    std::vector<std::pair<pt::ptree::const_iterator, pt::ptree::const_iterator>> open;
    open.emplace_back(tree.begin(), tree.end());
    // bound: one step per node of the tree, which the XML reader read from the text
    while (!open.empty()) {
        auto& level = open.back();
        if (level.first == level.second) {
            open.pop_back();
            continue;
        }
        const pt::ptree& child = (level.first++)->second;
        ++shape.nodes;
        if (open.size() > maxDepth) {
            shape.tooDeep = true;
            break;
        }
        open.emplace_back(child.begin(), child.end());
    }
    return shape;
}

}  // namespace

KflEncoder::KflEncoder(std::weak_ptr<KflDescriptor> registry)
    : EncoderBase(registry), mGroupEncoder(registry, mState) {
    if (auto r = mDescriptors.lock()) {
        // bound: one step per descriptor of the registry, one encoder an encode (as handleDescriptors)
        for (const auto& d : r->getDescriptors())
            if (!d->path.empty()) mRootNames.insert(d->path.substr(0, d->path.find('.')));
    }
}

KflEncoder::~KflEncoder() = default;

size_t KflEncoder::encode(const std::string& xml, unsigned long maxChunkSize) {
    // bound: calls the other overload once
    return encode(xml, std::string(), maxChunkSize);
}

size_t KflEncoder::encode(const std::string& xml, const std::string& rootPath,
                          unsigned long maxChunkSize) {
    mBuilder.reset();
    pt::ptree tree;
    try {
        Util::readBoundedXml(addExplicitTags(xml), tree, pt::xml_parser::trim_whitespace,
                             kXmlBounds);
    } catch (const std::exception&) {
        KBEM_LOG(LOG_LEVEL_ERROR, "KflEncoder::encode: Failed to parse %s as xml", xml.c_str());
        return 0;
    }
    mTextBytes = std::max<uint64_t>(xml.size(), 1);
    struct Forget {
        uint64_t& bytes;
        ~Forget() { bytes = 0; }
    } forget{mTextBytes};
    // bound: calls the other overload once
    return encode(tree, rootPath, maxChunkSize);
}

void KflEncoder::chargeWork(uint64_t steps) const {
    if (mMeter) mMeter->charge(steps);
}

size_t KflEncoder::encode(const pt::ptree& tree, const std::string& rootPath,
                          unsigned long maxChunkSize) {
    // The walks below recurse once per level, and so does the destruction of their copy.
    const TreeShape shape = measure(tree, kMaxTreeDepth);
    if (shape.tooDeep)
        throw KbemException("KflEncoder::encode: tree nested deeper than " +
                            std::to_string(kMaxTreeDepth) + " levels");
    const uint64_t given = mTextBytes != 0 ? mTextBytes : shape.nodes * kBytesPerNode;
    mMeter.emplace(given, kEncodeWorkPerByte, kEncodeWorkFloor, kEncodeKeptPerByte,
                   kEncodeKeptFloor, "KBEM KFL encode");
    mBuilder.setMeter(&*mMeter);
    mGroupSlots = 0;
    mGroupEncoder.setMeter(&*mMeter, &mGroupSlots);
    init(maxChunkSize);
    mGroupEncoder.mMaxChunkSize = maxChunkSize;
    size_t bound = 0;
    if (auto r = mDescriptors.lock()) {
        refreshIndex(*r);
        bound = mLongestPath;
    }
    chargeWork(mFirstMembers.size());
    // bound: the containers of the registry, just charged
    for (const auto& entry : mFirstMembers) bound = std::max(bound, entry.first.size());
    startPaths(bound);
    pt::ptree prepared = prepareForEncoding(tree, rootPath);
    mGroupEncoder.setCountLimit(measure(prepared, std::numeric_limits<uint64_t>::max()).nodes);
    uint8_t n = encodeTree(prepared, std::string(), false);
    flushGroup(true);
    auto r = mDescriptors.lock();
    if (r && n != 0) {
        if (DescriptorPtr closer = r->getAliasCloser())
            mBuilder.add(closer.get(), textNode(std::to_string(n)));
    }
    return getDataSize();
}

std::string KflEncoder::addExplicitTags(const std::string& text) {
    if (text.empty()) return text;
    try {
        pt::ptree check;
        Util::readBoundedXml(text, check, 0, kXmlBounds);
    } catch (const std::exception&) {
        return text;
    }
    const std::string open = "<" + KflDescriptor::KFL_EXPLICIT_TAG + ">";
    const std::string close = "</" + KflDescriptor::KFL_EXPLICIT_TAG + ">";
    int kind = 0, lastKind = 0;
    bool textSeen = false;
    // Every opening tag goes in just after the last '>': `done` ends there, `opens` counts the
    // tags due at that point and `since` holds what followed it. Each character is moved once.
    std::string done;
    std::string since;
    size_t opens = 0;
    done.reserve(text.size());
    // The tagged text goes to the same reader, which refuses it past kMaxXmlSize: refused as
    // soon as what is written and due passes that, not once it is all made.
    auto checkSize = [&] {
        if (done.size() + since.size() + opens * open.size() > kMaxXmlSize)
            throw pt::xml_parser_error("text too large", "", 0);
    };
    auto settle = [&] {
        // bound: one tag per '<' of the text, each settled once
        for (; opens != 0; --opens) done += open;
        done += since;
        since.clear();
    };
    // bound: one step per byte of the text, before any meter (the reader bounds its size)
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        char c = text[i];
        char next = text[i + 1];
        if (c == '/') {
            if (next == '>') kind = 2;
        } else if (c == '<') {
            kind = next == '/' ? 2 : 1;
            if (textSeen && (lastKind == 2 || lastKind == kind)) {
                ++opens;
                since += close;
                checkSize();
            }
        } else if (c == '>') {
            since += c;
            settle();
            textSeen = false;
            lastKind = kind;
            kind = 0;
            continue;
        } else if (kind == 0 && !std::isspace(static_cast<unsigned char>(c))) {
            textSeen = true;
        }
        since += c;
    }
    since += text.back();
    settle();
    return done;
}

pt::ptree KflEncoder::prepareForEncoding(const pt::ptree& tree, const std::string& rootPath) {
    pt::ptree result;
    if (rootPath.empty()) {
        copyTree(tree, result, std::string());
        return result;
    }
    auto node = tree.get_child_optional(pt::ptree::path_type(rootPath, '.'));
    if (!node) return result;
    pt::ptree holder;
    holder.put_child(pt::ptree::path_type(rootPath, '.'), *node);
    copyTree(holder, result, std::string());
    return result;
}

void KflEncoder::copyTree(const pt::ptree& source, pt::ptree& destination,
                          const std::string& path) {
    auto first = mFirstMembers.find(path);
    bool placeholder = false;
    if (first != mFirstMembers.end() && !source.empty() && source.front().first != first->second) {
        destination.push_back(pt::ptree::value_type(first->second, textNode(PLACEHOLDER)));
        placeholder = true;
    }
    auto r = mDescriptors.lock();
    for (const auto& child : source) {
        chargeWork();
        const std::string& name = child.first;
        if (name == "<xmlattr>") {
            destination.push_back(child);
        } else if (!child.second.empty()) {
            pt::ptree& copy =
                destination.push_back(pt::ptree::value_type(name, pt::ptree()))->second;
            std::string storage;
            const std::string& full = childPath(path, name, storage);
            std::string inner = pathFromDescriptor(full);
            if (inner.empty() && !holdsArrayItems(child.second))
                inner = EncoderBase::pathFromDescriptor(full);
            // bound: one level of the tree each, at most kMaxTreeDepth, each child charged
            copyTree(child.second, copy, inner);
        } else {
            std::string storage;
            if (r && !r->getDescriptor(childPath(path, name, storage))) continue;
            auto existing = destination.find(name);
            if (existing != destination.not_found() && existing->second.data() == PLACEHOLDER)
                existing->second.put_value(child.second.data());
            else
                destination.push_back(pt::ptree::value_type(name, textNode(child.second.data())));
        }
    }
    if (placeholder) {
        auto it = destination.begin();
        if (it != destination.end() && it->second.data() == PLACEHOLDER) destination.erase(it);
    }
}

uint8_t KflEncoder::encodeTree(const pt::ptree& tree, const std::string& path, bool inArray) {
    auto r = mDescriptors.lock();
    if (!r || tree.empty()) return 0;
    uint8_t n = 0;
    const pt::ptree empty;
    const pt::ptree nil = textNode(NILVALUE);
    bool firstChild = true;
    for (const auto& child : tree) {
        chargeWork();
        const std::string& name = child.first;
        const pt::ptree& c = child.second;
        bool isFirst = firstChild;
        firstChild = false;
        if (n != 0) {
            if (DescriptorPtr closer = r->getAliasCloser())
                mBuilder.add(closer.get(), textNode(std::to_string(n)));
            n = 0;
        }
        static const DescriptorList none = std::make_shared<const std::vector<DescriptorPtr>>();
        DescriptorList found = none;
        const pt::ptree* value = nullptr;
        std::string storage;
        const std::string& full = name != "<xmlattr>" ? childPath(path, name, storage) : path;
        if (name != "<xmlattr>") {
            found = descriptorsAt(*r, full);
            if (!found->empty() && found->front()->type == PathDescriptor::NAMED_ARRAY_OPENING &&
                !holdsArrayItems(c))
                found = none;
            if (!found->empty() && found->front()->type == PathDescriptor::NAMED_ARRAY_OPENING) {
                if (c.get<bool>(pt::ptree::path_type("<xmlattr>/xsi:nil", '/'), false) &&
                    found->front()->hasNilValue)
                    value = &nil;
            } else if (!c.empty()) {
            } else if (!found->empty()) {
                value = c.data().empty() && found->front()->hasNilValue ? &nil : &c;
            } else {
                continue;
            }
        } else {
            if (!c.get<bool>(key("xsi:nil"), false)) continue;
            found = descriptorsAt(*r, path);
            if (found->empty() || !found->front()->hasNilValue) continue;
            value = &nil;
        }
        const std::vector<DescriptorPtr>& list = *found;
        const DescriptorPtr d = list.empty() ? nullptr : list.front();
        uint16_t head = mGroupEncoder.mQueue.empty() ? 0 : mGroupEncoder.mQueue.front();
        bool toGroup = d && (mGroupsOfMember.count(d->id) || d->id == head);
        if (!isFirst && inArray && !toGroup && mGroupEncoder.mStatus != GroupEncoder::RECORD_OPEN) {
            if (DescriptorPtr separator = r->getArraySeparator()) {
                flushGroup(false);
                mBuilder.add(separator.get(), empty);
            }
        }
        if (value) {
            if (mGroupsOfMember.count(d->id)) {
                addToGroup(list, *value);
            } else {
                flushGroup(true);
                mBuilder.add(d.get(), *value);
                if (d->type == PathDescriptor::ALIAS_OPENING) ++n;
            }
            continue;
        }
        if (d && d->type == PathDescriptor::NAMED_ARRAY_OPENING) {
            pt::ptree count = DecoderBase::isNumericFormat(d->format)
                                  ? textNode(std::to_string(c.size()))
                                  : pt::ptree();
            if (toGroup)
                addToGroup(list, count);
            else
                mBuilder.add(d.get(), count);
            n += encodeTree(c, std::string(), true);
            if (!toGroup) {
                flushGroup(false);
                if (DescriptorPtr closer = r->getArrayCloser()) mBuilder.add(closer.get(), empty);
            }
        } else if (d && d->type == PathDescriptor::ALIAS_OPENING) {
            mBuilder.add(d.get(), empty);
            ++n;
            n += encodeTree(c, d->aliasName, false);
        } else {
            n += encodeTree(c, full, false);
        }
    }
    return n;
}

bool KflEncoder::encloses(const KflDescriptor& registry, uint16_t group, uint16_t current) const {
    refreshIndex(registry);
    uint16_t d = group;
    // Descriptors may list each other in a circle: the search is bounded.
    // bound: at most kMaxEnclosingSteps (64) steps
    for (unsigned step = 0; step < kMaxEnclosingSteps; ++step) {
        auto up = mContainerOf.find(d);
        if (up == mContainerOf.end()) return false;
        const auto [container, isGroup] = up->second;
        if (isGroup && container == current) return true;
        d = container;
    }
    return false;
}

void KflEncoder::refreshIndex(const KflDescriptor& registry) const {
    const uint64_t generation = registry.generation();
    if (mIndexed && generation == mIndexGeneration) return;
    mIndexed = true;
    mIndexGeneration = generation;
    mPathLists.clear();
    mContainerOf.clear();
    // Also the paths a descriptor is registered under besides its own (a reference's).
    mLongestPath = registry.longestPath();
    // In the order of their ids: the first container of a descriptor is the one kept.
    // bound: one step per descriptor and member of the registry, once per generation
    for (const auto& x : registry.getDescriptors()) {
        mLongestPath = std::max(mLongestPath, x->path.size());
        if (x->type == PathDescriptor::GROUP) {
            // bound: the group's members, once per generation
            for (uint16_t m : x->groupIds) mContainerOf.emplace(m, std::make_pair(x->id, true));
        } else if (x->type == PathDescriptor::NAMED_ARRAY_OPENING) {
            mContainerOf.emplace(x->arrayItemId, std::make_pair(x->id, false));
        }
    }
}

KflEncoder::DescriptorList KflEncoder::descriptorsAt(const KflDescriptor& registry,
                                                     const std::string& path) const {
    static const DescriptorList none = std::make_shared<const std::vector<DescriptorPtr>>();
    refreshIndex(registry);
    if (path.size() > mLongestPath) return none;
    auto it = mPathLists.find(path);
    if (it != mPathLists.end()) return it->second;
    std::vector<DescriptorPtr> found = registry.getDescriptors(path);
    // Only registered paths are kept: the cache is never larger than the registry.
    if (found.empty()) return none;
    DescriptorList list = std::make_shared<const std::vector<DescriptorPtr>>(std::move(found));
    mPathLists.emplace(path, list);
    return list;
}

// The items of a named array are addressed from the root by their own names. An element at the
// array's path none of whose children is known by such a name is not the array but a container
// of another document that shares the path: the root element of a watch's documents is both its
// area table and the parent of its logbook and settings. An element without children stays the
// (empty) array.
bool KflEncoder::holdsArrayItems(const pt::ptree& element) const {
    bool children = false;
    chargeWork();
    // bound: the element's children, walked once per visit of the element, which is charged
    for (const auto& child : element) {
        if (child.first == "<xmlattr>") continue;
        if (mRootNames.count(child.first)) return true;
        children = true;
    }
    return !children;
}

void KflEncoder::addToGroup(const std::vector<DescriptorPtr>& list, const pt::ptree& value) {
    auto r = mDescriptors.lock();
    if (!r || list.empty()) return;
    uint16_t id = list.front()->id;
    uint16_t current = mGroupEncoder.mGroup ? mGroupEncoder.mGroup->id : 0;
    uint16_t head = mGroupEncoder.mQueue.empty() ? 0 : mGroupEncoder.mQueue.front();
    uint16_t target = 0;
    if (id == head) {
        if (!mGroupEncoder.mGroup) return;
        target = current;
    } else {
        auto it = mGroupsOfMember.find(id);
        if (it == mGroupsOfMember.end()) return;
        target = it->second.back();
        // bound: at most kMaxEnclosingSteps (64) steps
        for (unsigned step = 0; step < kMaxEnclosingSteps; ++step) {
            auto up = mGroupsOfMember.find(target);
            if (up == mGroupsOfMember.end()) break;
            target = up->second.back();
        }
    }
    if (target == 0) return;
    if (mGroupEncoder.mStatus == GroupEncoder::NO_GROUP) {
        mGroupEncoder.setGroup(r->getDescriptor(target));
    } else if (target != current && !encloses(*r, target, current)) {
        flushGroup(true);
        mGroupEncoder.setGroup(r->getDescriptor(target));
    }
    if (!mGroupEncoder.add(list, value, getDataSize() - 8)) flushGroup(true);
}

void KflEncoder::flushGroup(bool reset) {
    if (mGroupEncoder.mStatus == GroupEncoder::RECORD_DONE || mGroupEncoder.isValid() ||
        !mGroupEncoder.openChunk().data().empty()) {
        mBuilder.addData(mGroupEncoder.getData());
        mGroupEncoder.reset();
    } else if (reset) {
        mGroupEncoder.reset();
    }
}

std::string KflEncoder::pathFromDescriptor(const std::string& path) const {
    std::string result = EncoderBase::pathFromDescriptor(path);
    auto r = mDescriptors.lock();
    if (!r) return result;
    // bound: the descriptors of one path
    for (const auto& d : *descriptorsAt(*r, result))
        if (d->type == PathDescriptor::NAMED_ARRAY_OPENING) return std::string();
    return result;
}

}  // namespace BKFL
