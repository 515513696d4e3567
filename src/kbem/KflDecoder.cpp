/*
 * Turns decoded message chunks into an XML text in two passes. addChunk resolves a chunk's path
 * against the aliases and arrays open at that moment and appends the result to mRecords; getData
 * later replays those records in order into a property tree, and get prints it. Chunks must
 * therefore arrive in message order, since the two stacks, mAliases and mOpenArrays, give a path
 * its meaning. During the replay mNodes maps a path to the node that currently stands for it, and
 * closing records remove entries so that the next element gets new nodes. Both passes charge the
 * same meter, so long or deeply repeated input spends one shared budget.
 */
#include "kbem/KflDecoder.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "kbem/KbemException.h"
#include "kbem/KbemLog.h"

namespace BKFL {

namespace pt = boost::property_tree;

namespace {

// KBEM_LOG expands to this exact name, so a source file that logs through the macro has to define
// it.
constexpr char kLogSource[] = "KDX/src/libkbem/src/KflDecoder";
// Resolved paths longer than this are not recorded: hostile nesting of aliases and arrays
// would let them grow without bound.
constexpr size_t kMaxPathLength = 1024;
// Boost's XML writer prints children of the special "<xmlattr>" node as attributes, so a value put
// at this path comes out as xsi:nil="true" on its element.
const std::string kNilAttribute = "<xmlattr>.xsi:nil";

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// In one pass: the text may hold an explicit tag for every value of the message.
void eraseAll(std::string& text, const std::string& what) {
    // Compacts in place: `kept` is where the next surviving text goes, and it stays left of the
    // text being read, so the overlapping copies are sound. Erasing "<x>" from "a<x>b<x>c" moves b
    // to index 1 and c to index 2, then cuts the size to 3. An empty `what` has to return here, as
    // the loop would find it again at the same place.
    size_t at = text.find(what);
    if (at == std::string::npos || what.empty()) return;
    size_t kept = at;
    // bound: one pass over the text
    while (at != std::string::npos) {
        size_t from = at + what.size();
        at = text.find(what, from);
        size_t to = at == std::string::npos ? text.size() : at;
        std::copy(text.begin() + static_cast<std::ptrdiff_t>(from),
                  text.begin() + static_cast<std::ptrdiff_t>(to),
                  text.begin() + static_cast<std::ptrdiff_t>(kept));
        kept += to - from;
    }
    text.resize(kept);
}

}  // namespace

// Id, format and precision come from the descriptor itself, while path, type and plus marker come
// from the descriptor it refers to, if there is one. A null descriptor leaves the members at their
// defaults.
ChunkData::ChunkData(const PathDescriptor* d) {
    if (!d) return;
    id = d->id;
    format = static_cast<uint32_t>(d->format);
    precision = d->precision;
    const PathDescriptor* t = d->reference ? d->reference.get() : d;
    path = t->path;
    plusMarker = t->plusMarker;
    plusPosition = t->plusPosition;
    type = t->type;
    if (d->reference) {
        hasReference = true;
        referenceFormat = static_cast<uint32_t>(d->reference->format);
    }
}

KflDecoder::KflDecoder(std::weak_ptr<KflDescriptor> registry)
    : DecoderBase(std::move(registry), false) {}

KflDecoder::~KflDecoder() = default;

// Returns how many bytes of `data` were used, 0 for a null or refused descriptor. Groups and
// arrays inside groups call back into this method for their members, so the scope object, held for
// the whole call, is what bounds the recursion.
size_t KflDecoder::addChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                            size_t available) {
    if (!d) return 0;
    ChunkScope scope(*this);
    if (!scope.admitted()) {
        if (scope.tooDeep())
            KBEM_LOG(LOG_LEVEL_ERROR, "KflDecoder::addChunk: descriptors nested too deep (id:%d)",
                     d->id);
        return 0;
    }
    return record(d, data, size, available);
}

// A negative `size` marks a value read from inside a group, whose own length is not given; only
// `available` limits it then. The return value tells the caller where the next member starts.
size_t KflDecoder::record(const PathDescriptor* d, const unsigned char* data, int64_t size,
                          size_t available) {
    // A group leaves no record of its own; its members come back through addChunk one by one.
    if (!d->groupIds.empty()) return handleGroupChunk(d, data, size, available);
    ChunkData c(d);
    switch (c.type) {
        case PathDescriptor::ARRAY_CLOSING:
            handleArrayClosingChunk(c);
            return 0;
        case PathDescriptor::ARRAY_SEPARATOR:
            handleArraySeparatorChunk(c);
            return 0;
        case PathDescriptor::ARRAY_OPENING:
            return 0;
        case PathDescriptor::ALIAS_CLOSING:
            break;
        default:
            // Aliases are expanded first because resolveArray compares the path with item paths,
            // which an alias name would hide. The handlers push a new array or alias only after
            // this chunk's own path is resolved, so an opening is never resolved against itself.
            if (!mAliases.empty()) resolveAlias(c);
            if (c.type == PathDescriptor::PATH)
                resolveArray(d, c);
            else if (c.type == PathDescriptor::NAMED_ARRAY_OPENING)
                handleArrayOpeningChunk(d, c);
            else if (c.type == PathDescriptor::ALIAS_OPENING)
                handleAliasOpeningChunk(d);
            break;
    }
    size_t consumed = 0;
    Value v = getValueFromChunk(d, data, size, available, consumed);
    // The value is still read, so that the caller skips its bytes, but nothing is recorded.
    if (d->baseOnly) return consumed;
    if (c.type == PathDescriptor::PATH || c.type == PathDescriptor::ALIAS_CLOSING ||
        c.type == PathDescriptor::NAMED_ARRAY_OPENING)
        toXmlValue(d, v, c);
    // Inside a group the items follow the count in the same bytes and are read below. Elsewhere
    // the array stays open for later chunks until a closing chunk pops it.
    bool arrayInGroup = size < 0 && c.type == PathDescriptor::NAMED_ARRAY_OPENING;
    if (c.path.size() <= kMaxPathLength)
        keepRecord(c);
    else
        KBEM_LOG(LOG_LEVEL_ERROR, "KflDecoder::addChunk: path too long (id:%d)", d->id);
    // The value says how many aliases end here. If it cannot be cast to a number, n stays 0 and
    // none are closed.
    if (c.type == PathDescriptor::ALIAS_CLOSING && !v.is_null()) {
        uint64_t n = 0;
        try {
            n = v.cast_value<unsigned long long>();
        } catch (const std::exception&) {
        }
        // bound: at most kMaxNesting (32) aliases open
        for (uint64_t i = 0; i < n && !mAliases.empty(); ++i) mAliases.pop_back();
    }
    // This comes after keepRecord so that the array's opening record precedes those of its items,
    // the order getData relies on.
    if (arrayInGroup) {
        auto r = registry();
        DescriptorPtr item = r ? r->getDescriptor(d->arrayItemId) : nullptr;
        uint64_t count = 0;
        try {
            count = v.is_null() ? 0 : v.cast_value<unsigned long long>();
        } catch (const std::exception&) {
        }
        if (item) {
            size_t at = std::min(consumed, available);
            consumed += handleArrayInGroup(item.get(), data ? data + at : nullptr, count,
                                           available - at);
        }
    }
    return consumed;
}

// Reads one repetition of the group, the members in groupIds order, each starting where the one
// before it ended. A member id without a descriptor uses no bytes, so the next member starts at
// the same offset.
size_t KflDecoder::handleGroupChunk(const PathDescriptor* g, const unsigned char* data,
                                    int64_t size, size_t available) {
    auto r = registry();
    size_t consumed = 0;
    for (uint16_t id : g->groupIds) {
        mMeter.charge();
        DescriptorPtr m = r ? r->getDescriptor(id) : nullptr;
        // Example: with size and available both 5 and members 4 and 2 bytes wide, the first leaves
        // 1 byte, the second does not fit, and 5 is returned. Reporting all bytes as used keeps a
        // caller from reading the leftover byte as another repetition.
        size_t left = available - std::min(consumed, available);
        // A member that does not fit in what is left ends the repetition.
        if (m && memberWidth(*m) > left) return size < 0 ? available : static_cast<size_t>(size);
        consumed += addChunk(m.get(), data ? data + std::min(consumed, available) : nullptr, -1,
                             left);
        if (size >= 0 && consumed > static_cast<size_t>(size)) return static_cast<size_t>(size);
    }
    return std::min(consumed, available);
}

// Fills either the text or the nil attribute of the record; setValue looks at the attribute first
// and ignores the text when one is set.
void KflDecoder::toXmlValue(const PathDescriptor* d, const Value& v, ChunkData& c) {
    switch (v.type()) {
        case Value::NULL_VALUE:
            // A null is shown as nil if the descriptor asks for it or has a format. An array
            // opening is excepted from the format rule, since its value is an element count and
            // nil would mark the whole array.
            if (d->hasNilValue ||
                (d->format > KFL_NONE && c.type != PathDescriptor::NAMED_ARRAY_OPENING)) {
                c.attributePath = kNilAttribute;
                c.attributeValue = "true";
            } else {
                c.text.clear();
            }
            break;
        case Value::STRING:
            c.text = v.get_str();
            break;
        case Value::BOOL:
            c.text = v.get_bool() ? "true" : "false";
            break;
        case Value::UINT8:
        case Value::UINT16:
        case Value::UINT32:
        case Value::UINT64:
            c.text = std::to_string(v.cast_value<unsigned long long>());
            break;
        case Value::INT8:
        case Value::INT16:
        case Value::INT32:
        case Value::INT64:
            c.text = std::to_string(v.cast_value<long long>());
            break;
        case Value::FLOAT:
        case Value::DOUBLE: {
            double x = v.cast_value<double>();
            // Precision 255 means none is set: the referenced descriptor's is tried next, and if
            // that is 255 too, lexical_cast picks the digits. Otherwise the count of decimals is
            // fixed, so 1.5 with precision 2 becomes "1.50".
            uint8_t p = d->precision;
            if (p == 255 && d->reference) p = d->reference->precision;
            if (p == 255) {
                c.text = boost::lexical_cast<std::string>(x);
            } else {
                std::ostringstream out;
                out << std::fixed << std::setprecision(p) << x;
                c.text = out.str();
            }
            break;
        }
    }
}

// The alias's path is stored unexpanded, possibly starting with an outer alias's name;
// resolveAlias expands it step by step.
void KflDecoder::handleAliasOpeningChunk(const PathDescriptor* d) {
    const PathDescriptor* a = d->reference ? d->reference.get() : d;
    openAlias(a->path, a->aliasName);
}

void KflDecoder::handleAliasClosingChunk(unsigned count) {
    // bound: at most kMaxNesting (32) aliases open
    for (unsigned i = 0; i < count && !mAliases.empty(); ++i) mAliases.pop_back();
}

// Replaces alias names from the innermost alias outwards. With x standing for a.b and, inside it,
// y for x.c, the path y.d becomes x.c.d and then a.b.c.d. The first alias that does not match ends
// the walk, so outer ones are not tried after it.
void KflDecoder::resolveAlias(ChunkData& c) const {
    std::string p = c.path;
    uint64_t q = c.plusPosition;
    for (auto it = mAliases.rbegin(); it != mAliases.rend(); ++it) {
        mMeter.charge(1 + p.size() / kBytesPerStep);
        const std::string& opening = it->first;
        const std::string& name = it->second;
        if (!startsWith(p, name + ".")) break;
        p.replace(0, name.size(), opening);
        // Keeps the plus position on the same dot as the path grows or shrinks: for y.d with
        // position 1 and y replaced by x.c, it becomes 1 + 3 - 1 = 3. A position inside the
        // replaced name has no counterpart and becomes 0.
        if (c.plusMarker) q = q < name.size() ? 0 : q + opening.size() - name.size();
        // An overlong path is left as it is; record then logs it and keeps no record.
        if (p.size() > kMaxPathLength) break;
    }
    c.path = p;
    c.plusPosition = q;
    // Apart from 0, which stands for the root, the position must fall on a dot, because getData
    // cuts the parent path there.
    if (c.plusMarker && q != 0 && (q >= p.size() || p[q] != '.')) {
        c.plusMarker = false;
        c.plusPosition = 0;
    }
}

void KflDecoder::handleArrayOpeningChunk(const PathDescriptor* d, ChunkData& c) {
    // The path before array resolution is kept beside the resolved one, as getData subtracts its
    // length from the resolved path to find what the closing array was nested in.
    std::string origin = c.path;
    resolveArray(d, c);
    const PathDescriptor* a = d->reference ? d->reference.get() : d;
    OpenArrayData e;
    e.arrayPath = c.path;
    e.descriptorPath = origin;
    e.itemPath = a->arrayItemPath;
    e.descriptorId = d->id;
    e.newItem = false;
    // Without an item path of its own, the array takes it from the item descriptor. A group has no
    // single path, so its member ids are kept and resolveArray matches values by id instead.
    if (e.itemPath.empty()) {
        if (auto r = registry()) {
            if (DescriptorPtr item = r->getDescriptor(d->arrayItemId)) {
                if (item->type == PathDescriptor::GROUP)
                    e.itemGroupIds = item->groupIds;
                else
                    e.itemPath = item->path;
            }
        }
    }
    openArray(std::move(e));
}

// Puts the path of the open array in front of a value that belongs to its items. With an array at
// rows.row.cells and item path cell, cell.v becomes rows.row.cells.cell.v. The search starts at
// the innermost array and stops at the first one the value does not belong to.
void KflDecoder::resolveArray(const PathDescriptor* d, ChunkData& c) {
    if (!(arraySupport() & 4) || mOpenArrays.empty()) return;
    for (auto e = mOpenArrays.rbegin(); e != mOpenArrays.rend(); ++e) {
        mMeter.charge(1 + c.path.size() / kBytesPerStep);
        bool belongs;
        if (!e->itemPath.empty())
            belongs = startsWith(c.path, e->itemPath + ".") || c.path == e->itemPath;
        else
            belongs = std::find(e->itemGroupIds.begin(), e->itemGroupIds.end(), d->id) !=
                      e->itemGroupIds.end();
        if (!belongs) break;
        c.path = e->arrayPath + "." + c.path;
        e->newItem = false;
        if (c.plusMarker) {
            c.plusPosition += e->arrayPath.size();
            if (c.plusPosition >= c.path.size()) {
                c.plusMarker = false;
                c.plusPosition = 0;
            }
        }
        if (c.path.size() > kMaxPathLength) break;
    }
}

// Text holds the item path so that getData can cut it off again: list.item less item leaves
// "list.", which drops the nodes below the array from the index but keeps the array's own node for
// the next item.
void KflDecoder::handleArraySeparatorChunk(ChunkData& c) {
    if (mOpenArrays.empty()) return;
    const OpenArrayData& e = mOpenArrays.back();
    c.path = e.arrayPath + "." + e.itemPath;
    c.text = e.itemPath;
    keepRecord(c);
}

void KflDecoder::handleArrayClosingChunk(ChunkData& c) {
    if (mOpenArrays.empty()) return;
    // Both paths must be copied before the pop destroys the entry.
    c.path = mOpenArrays.back().arrayPath;
    c.text = mOpenArrays.back().descriptorPath;
    mOpenArrays.pop_back();
    keepRecord(c);
}

// Reads `count` items back to back and then closes the array itself, since no closing chunk
// follows inside a group.
size_t KflDecoder::handleArrayInGroup(const PathDescriptor* item, const unsigned char* data,
                                      uint64_t count, size_t available) {
    size_t consumed = 0;
    // The count comes from the data: items that take bytes stop when the bytes run out, and
    // the meter's budget bounds the rest.
    for (uint64_t i = 0; i < count; ++i) {
        mMeter.charge();
        size_t at = std::min(consumed, available);
        size_t used = addChunk(item, data ? data + at : nullptr, -1, available - at);
        consumed += used;
        // A count of a million over 8 bytes of 4-byte items stops at the third item, once that
        // uses nothing. Items that take no bytes by nature are exempt and run to the full count or
        // the end of the budget.
        if (used == 0 && consumed >= available && !takesNoBytes(*item)) break;
    }
    if (!mOpenArrays.empty()) {
        if (auto r = registry()) {
            // Stands in for the closing chunk, with the same path and text handleArrayClosingChunk
            // would record. The array is popped even when the registry has no closer, or later
            // values would still be placed in it.
            if (DescriptorPtr closer = r->getArrayCloser()) {
                ChunkData c(closer.get());
                c.path = mOpenArrays.back().arrayPath;
                c.text = mOpenArrays.back().descriptorPath;
                keepRecord(c);
            }
        }
        mOpenArrays.pop_back();
    }
    return consumed;
}

// Appends a new node for each piece of `relative`, without looking for an existing one of that
// name; reuse is decided by getData before it calls. Empty pieces are skipped, so an empty
// `relative` returns the start node. `key` receives the full path of the returned node.
pt::ptree* KflDecoder::setNodeForPath(pt::ptree* node, const std::string& relative,
                                      std::string base, std::string* key) {
    size_t start = 0;
    while (start <= relative.size()) {
        mMeter.charge();
        size_t dot = relative.find('.', start);
        std::string piece =
            relative.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        start = dot == std::string::npos ? relative.size() + 1 : dot + 1;
        if (piece.empty()) continue;
        node = &node->push_back(pt::ptree::value_type(piece, pt::ptree()))->second;
        base = base.empty() ? piece : base + "." + piece;
        spendTreeWork(base.size() + 1);
        // The node, its name, and its entry in the index of nodes by path.
        mMeter.keep(sizeof(pt::ptree::value_type) + piece.size() + 64 + base.size());
        // A repeated path overwrites the entry, so the index leads to the newest sibling. Raw
        // pointers work here because adding children to a property tree does not move the existing
        // ones.
        mNodes[base] = node;
    }
    // The new node has no recorded descendants yet.
    std::string below = base + ".";
    // bound: each node is erased once after it was made, and its making was charged
    for (auto it = mNodes.lower_bound(below); it != mNodes.end() && startsWith(it->first, below);)
        it = mNodes.erase(it);
    if (key) *key = base;
    return node;
}

// Has to run before setValue, while the old children can still be walked; afterwards mNodes would
// hold pointers to destroyed nodes. Plain text needs none of this, as setting a node's text leaves
// its children in place.
void KflDecoder::forgetReplacedNodes(pt::ptree* node, const std::string& key,
                                     const std::string& name, const ChunkData& c) {
    if (!node || c.attributePath.empty() || mNodes.empty()) return;
    const bool addNew = c.plusMarker || name == KflDescriptor::KFL_EXPLICIT_TAG;
    if (!name.empty() && addNew) return;  // a new child: nothing is replaced
    // What setValue's replacement destroys: the node's children (a value with no name), or
    // those of its first child of that name.
    const pt::ptree* gone = node;
    std::string path = key;
    if (!name.empty()) {
        auto child = node->find(name);
        if (child == node->not_found()) return;
        gone = &child->second;
        path = key.empty() ? name : key + "." + name;
    }
    // Each destroyed node is walked once, charged by the length of its path.
    std::vector<std::pair<const pt::ptree*, std::string>> stack{{gone, path}};
    // bound: each node of the tree is destroyed, and so walked, at most once
    while (!stack.empty()) {
        auto [tree, at] = std::move(stack.back());
        stack.pop_back();
        // bound: the children of one destroyed node, each walked once
        for (const auto& [childName, child] : *tree) {
            std::string childPath = at.empty() ? childName : at + "." + childName;
            spendTreeWork(childPath.size() + 1);
            auto indexed = mNodes.find(childPath);
            // The path may by now be indexed to a newer sibling that survives, so the entry goes
            // only if it points to this very child.
            if (indexed != mNodes.end() && indexed->second == &child) mNodes.erase(indexed);
            if (!child.empty()) stack.emplace_back(&child, std::move(childPath));
        }
    }
}

// An empty name means an opening record: the node itself is the target and its text is not
// written. With a plus marker or the explicit tag a further child is added each time; otherwise
// the first child of that name is overwritten.
void KflDecoder::setValue(pt::ptree* node, const std::string& name, const ChunkData& c) {
    if (!node) return;
    bool addNew = c.plusMarker || name == KflDescriptor::KFL_EXPLICIT_TAG;
    if (!c.attributePath.empty()) {
        pt::ptree t;
        t.put(pt::ptree::path_type(c.attributePath, '.'), c.attributeValue);
        if (name.empty())
            *node = t;
        else if (addNew)
            node->add_child(pt::ptree::path_type(name, '\0'), t);
        else
            node->put_child(pt::ptree::path_type(name, '\0'), t);
        return;
    }
    if (name.empty()) return;
    if (addNew)
        node->add(pt::ptree::path_type(name, '\0'), c.text);
    else
        node->put(pt::ptree::path_type(name, '\0'), c.text);
}

// Whole steps only: work below kBytesPerStep adds to mTreeWork but charges nothing, which is why
// the loops also charge a step of their own.
void KflDecoder::spendTreeWork(uint64_t work) {
    mTreeWork += work;
    mMeter.charge(work / kBytesPerStep);
}

void KflDecoder::keepRecord(const ChunkData& c) {
    // Charged before the copy, so a record that breaks the budget is not stored.
    mMeter.charge(1 + c.path.size() / kBytesPerStep);
    mMeter.keep(sizeof(ChunkData) + c.path.size() + c.text.size() + c.auxText.size() +
                c.attributePath.size() + c.attributeValue.size());
    mRecords.push_back(c);
}

// Builds the tree afresh from the records on each call, without changing them.
pt::ptree KflDecoder::getData() {
    pt::ptree root;
    // Nodes of an earlier tree are not this one's.
    mNodes.clear();
    mTreeWork = 0;
    std::vector<std::string> aliasPaths;
    for (const ChunkData& c : mRecords) {
        mMeter.charge();
        spendTreeWork(c.path.size() + 1);
        switch (c.type) {
            case PathDescriptor::ARRAY_CLOSING:
            case PathDescriptor::ARRAY_SEPARATOR: {
                if (mNodes.empty()) break;
                // For an array at rows.cells whose unresolved path is cells, the prefix is
                // "rows.", so everything indexed below rows is forgotten. A top-level array has
                // equal path and text, which gives an empty prefix and clears the index. The nodes
                // themselves stay in the tree.
                std::string prefix =
                    c.path.substr(0, c.path.size() - std::min(c.text.size(), c.path.size()));
                if (prefix.empty()) {
                    mNodes.clear();
                } else {
                    // bound: each node is erased once after it was made, which was charged
                    for (auto it = mNodes.lower_bound(prefix);
                         it != mNodes.end() && startsWith(it->first, prefix);)
                        it = mNodes.erase(it);
                }
                break;
            }
            case PathDescriptor::ALIAS_CLOSING: {
                int n = boost::lexical_cast<int>(c.text);
                unsigned count = static_cast<uint8_t>(n);
                // bound: at most 255, and no more than the aliases opened, each a record charged
                for (unsigned i = 0; i < count && !aliasPaths.empty(); ++i) {
                    // With the entry gone, a later opening of the same path no longer finds this
                    // node.
                    mNodes.erase(aliasPaths.back());
                    aliasPaths.pop_back();
                }
                break;
            }
            default: {
                bool opening = c.type == PathDescriptor::NAMED_ARRAY_OPENING ||
                               c.type == PathDescriptor::ALIAS_OPENING;
                size_t dot = c.path.rfind('.');
                std::string name;
                if (!opening) name = dot == std::string::npos ? c.path : c.path.substr(dot + 1);
                // The plus position moves the parent up so that the levels below it are made anew:
                // a.b.c with position 1 has parent a, and a second b is added under a even if a.b
                // is indexed.
                std::string parent;
                if (opening)
                    parent = c.path;
                else if (dot != std::string::npos)
                    parent = c.plusMarker ? c.path.substr(0, std::min<uint64_t>(c.plusPosition,
                                                                                 c.path.size()))
                                          : c.path.substr(0, dot);
                if (c.type == PathDescriptor::ALIAS_OPENING) aliasPaths.push_back(parent);
                std::string a = parent;
                pt::ptree* node = nullptr;
                std::string key;
                // Climbs from the parent to the nearest indexed ancestor and creates what is
                // missing below it. For a value at a.b.c.d with only a indexed, b and c are
                // created and d is set in c. If no ancestor is indexed, the whole parent path is
                // built from the root.
                while (true) {
                    mMeter.charge();
                    spendTreeWork(a.size() + 1);
                    auto found = mNodes.find(a);
                    if (found != mNodes.end()) {
                        std::string rest =
                            a.size() < c.path.size() ? c.path.substr(a.size() + (a.empty() ? 0 : 1))
                                                     : std::string();
                        if (rest.find('.') != std::string::npos || opening) {
                            size_t last = rest.rfind('.');
                            node = setNodeForPath(found->second,
                                                  last == std::string::npos ? rest
                                                                            : rest.substr(0, last),
                                                  a, &key);
                        } else {
                            // The parent itself is indexed, so the value joins the siblings
                            // already there.
                            node = found->second;
                            key = a;
                        }
                        break;
                    }
                    size_t up = a.rfind('.');
                    if (up != std::string::npos) {
                        a.erase(up);
                        continue;
                    }
                    std::string s = opening ? c.path
                                    : dot != std::string::npos ? c.path.substr(0, dot)
                                                               : std::string();
                    node = setNodeForPath(&root, s, std::string(), &key);
                    break;
                }
                forgetReplacedNodes(node, key, name, c);
                setValue(node, name, c);
                break;
            }
        }
    }
    return root;
}

void KflDecoder::get(std::ostream& out) {
    try {
        // The text is complete before anything is written, so a failure leaves `out` untouched. An
        // exhausted budget reaches the caller as KbemException, while other errors are logged and
        // end here.
        std::string text = treeToStr(getData());
        mMeter.keep(text.size());
        out << text;
    } catch (const KbemException&) {
        throw;
    } catch (const std::exception&) {
        KBEM_LOG(LOG_LEVEL_ERROR,
                 "KflDecoder::treeToStr: Failed to generate string from the decoded tree");
    }
}

std::string KflDecoder::treeToStr(const pt::ptree& tree) {
    try {
        std::ostringstream out;
        pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
        std::string text = out.str();
        // Explicit tags exist only to give each value its own child; removing them leaves the
        // value as text of the parent element. The XML writer escapes "<" in values, so the search
        // matches real tags only.
        eraseAll(text, "<" + KflDescriptor::KFL_EXPLICIT_TAG + ">");
        eraseAll(text, "</" + KflDescriptor::KFL_EXPLICIT_TAG + ">");
        return text;
    } catch (const std::exception&) {
        KBEM_LOG(LOG_LEVEL_ERROR,
                 "KflDecoder::treeToStr: Failed to generate string from the decoded tree");
        return std::string();
    }
}

// Finds only paths still in the index: nodes dropped by a closing or separator record return null
// although the tree has them.
pt::ptree* KflDecoder::getNodeForPath(const std::string& path) const {
    auto it = mNodes.find(path);
    return it == mNodes.end() ? nullptr : it->second;
}

// An index past the last record throws std::out_of_range.
ChunkData KflDecoder::getChunkData(size_t index) const { return mRecords.at(index); }

std::string KflDecoder::iso8601TimeConversion(const std::string& text, KflFormat format) const {
    // Drops one leading plus, so "+1700000000" is read as 1700000000. Text that is not a whole
    // number makes lexical_cast throw to the caller.
    std::string digits = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    long long n = boost::lexical_cast<long long>(digits);
    // bound: the base's overload, which does not call back
    return DecoderBase::iso8601TimeConversion(static_cast<uint64_t>(n), format);
}

}  // namespace BKFL
