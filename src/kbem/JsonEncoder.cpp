/*
 * Encodes a JSON document into a message by walking its values depth first and looking up the
 * descriptors of each value's path in the registry. The text form of encode prepares the document
 * and the array names, then both forms meet in encodeDocument, where encodeValue, encodeObj and
 * encodeArr recurse and addData places each value. A value outside a group goes straight into
 * mBuilder; a member of a group goes to several candidate GroupEncoders at once, and one of them
 * is written when its record is done or when finalizeGroup ends the group. The candidates, the
 * pending array opener and the group flag are members shared by these steps, so one encoder can
 * run only one encode at a time.
 */
#include "kbem/JsonEncoder.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>

#include "kbem/DecoderBase.h"
#include "kbem/KbemLog.h"
#include "kbem/KflParser.h"
#include "kbem/TimelineJsonFormatter.h"
#include "platform/json/JsonText.h"

namespace BKFL {

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/JsonEncoder";
constexpr unsigned kMaxGroupDepth = KflDescriptor::kMaxGroupDepth;
// The JSON reader stops at 32 levels; an expanded attribute text (read under the same bound)
// stands three levels below the root.
constexpr size_t kMaxDocumentDepth = 64;

// The values in the document, counted without recursion; KbemException when it nests deeper
// than the walks of the encoder may recurse.
uint64_t countValues(const sjson::Value& document) {
    uint64_t n = 0;
    // An explicit stack of value and depth, with the root at depth 0. For [[1]] it counts 3 values
    // at depths 0, 1 and 2.
    std::vector<std::pair<const sjson::Value*, size_t>> pending{{&document, 0}};
    // bound: one step per value of the document, each at least a byte of the client's JSON
    while (!pending.empty()) {
        // Copied, not bound by reference: pop_back and the emplace_back calls below would leave a
        // reference into the vector dangling.
        const auto [v, depth] = pending.back();
        pending.pop_back();
        ++n;
        // Depth 64 still passes and 65 throws, so the recursion of encodeValue, which starts only
        // after this count, has a known limit.
        if (depth > kMaxDocumentDepth)
            throw KbemException("JsonEncoder::encode: document nested deeper than " +
                                std::to_string(kMaxDocumentDepth) + " levels");
        if (v->type() == sjson::Value::Type::Array)
            // bound: one step per value of the document
            for (const auto& e : v->getArray()) pending.emplace_back(&e, depth + 1);
        else if (v->type() == sjson::Value::Type::Object)
            // bound: one step per value of the document
            for (const auto& m : v->getObject()) pending.emplace_back(&m.second, depth + 1);
    }
    return n;
}

// One shared empty node for descriptors that are written without a value, such as separators and
// closers. Being static, the reference stays valid after the call.
const boost::property_tree::ptree& emptyNode() {
    static const boost::property_tree::ptree node;
    return node;
}

}  // namespace

JsonEncoder::JsonEncoder(std::weak_ptr<KflDescriptor> registry) : EncoderBase(std::move(registry)) {
    // The callbacks capture this, so the encoder must stay at its address while they are set. The
    // argument types select the three instantiations at the end of the file.
    mState->setIntBaseValueCb([this](uint16_t id, long long v) { writeBaseValue(id, v); });
    mState->setFloatBaseValueCb([this](uint16_t id, double v) { writeBaseValue(id, v); });
    mState->setUtf8BaseValueCb(
        [this](uint16_t id, const std::string& v) { writeBaseValue(id, v); });
}

JsonEncoder::~JsonEncoder() {
    // mState is also handed to the group encoders and may be held elsewhere; clearing the
    // callbacks keeps it from calling into a destroyed encoder.
    mState->setIntBaseValueCb(nullptr);
    mState->setFloatBaseValueCb(nullptr);
    mState->setUtf8BaseValueCb(nullptr);
}

// Takes an encoder from the spares that dropGroupEncoders left, or makes one, and sets it up for
// the group. The reference stays good while mGroupEncoders grows, since the vector holds pointers,
// but ends when the entry is erased.
GroupEncoder& JsonEncoder::addGroupEncoder(const DescriptorPtr& group) {
    if (mSpareEncoders.empty()) {
        mGroupEncoders.push_back(std::make_unique<GroupEncoder>(mDescriptors, mState));
    } else {
        mGroupEncoders.push_back(std::move(mSpareEncoders.back()));
        mSpareEncoders.pop_back();
        // A spare still holds the state of its last record, which must go before the settings
        // below are applied.
        mGroupEncoders.back()->clearForReuse();
    }
    GroupEncoder& g = *mGroupEncoders.back();
    g.mMaxChunkSize = mMaxChunkSize;
    g.mAnyOrder = true;
    // A done record that checkCompleteGroups writes ends the encoder's life; one of a single
    // member stays for the next value, laid out.
    g.setNextRecordOnDemand(group && writtenWhenDone(*group));
    g.setCountLimit(mValueCount);
    g.setMeter(mMeter ? &*mMeter : nullptr, &mGroupSlots);
    g.setGroup(group);
    return g;
}

// Returns the size of the data, or 0 when the text can't be parsed. A document nested too deep
// throws instead of returning 0.
size_t JsonEncoder::encode(const std::string& json, unsigned long maxChunkSize) {
    // The meter is rebuilt for each encode from the input size. The builder is given its address
    // again, and mGroupSlots starts over, so nothing charged by an earlier encode counts here.
    mMeter.emplace(json.size(), kEncodeWorkPerByte, kEncodeWorkFloor, kEncodeKeptPerByte,
                   kEncodeKeptFloor, "KBEM JSON encode");
    mBuilder.setMeter(&*mMeter);
    mGroupSlots = 0;
    mMaxChunkSize = maxChunkSize;
    init(maxChunkSize);
    sjson::Value document;
    bool parsed = false;
    // A reader that returns false and one that throws are treated alike: both end in the logged
    // return of 0.
    try {
        parsed = sjson::read(json, document);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) {
        KBEM_LOG(LOG_LEVEL_ERROR, "JsonEncoder::encode: Failed to parse %s", json.c_str());
        return 0;
    }
    // Expansion changes the document, so it must come before countValues; the count then covers
    // the values that are really encoded.
    TimelineJsonFormatter::expandEmbeddedNodes(mDescriptors, document);
    findArrays();
    return encodeDocument(document, countValues(document));
}

// Takes a document that is already built. It does not call init, expand embedded nodes or search
// for arrays, so the chunk size and mArrays are used as they stand. With no text to measure, the
// meter gets the number of values times kBytesPerValue in place of a byte count.
size_t JsonEncoder::encode(const sjson::Value& document) {
    const uint64_t values = countValues(document);
    mMeter.emplace(values * kBytesPerValue, kEncodeWorkPerByte, kEncodeWorkFloor,
                   kEncodeKeptPerByte, kEncodeKeptFloor, "KBEM JSON encode");
    mBuilder.setMeter(&*mMeter);
    mGroupSlots = 0;
    return encodeDocument(document, values);
}

size_t JsonEncoder::encodeDocument(const sjson::Value& document, uint64_t values) {
    mLookups.clear();
    mValueCount = values;
    // Becomes the largest of the registry's longestPath and the key lengths of mArrays and
    // mFirstMembers: 40, 52 and 31 give 52. A longer path could match no key in either map.
    size_t bound = 0;
    if (auto r = mDescriptors.lock()) bound = r->longestPath();
    chargeWork(mArrays.size() + mFirstMembers.size());
    // bound: the arrays of the registry, just charged
    for (const auto& entry : mArrays) bound = std::max(bound, entry.first.size());
    // bound: the containers of the registry, just charged
    for (const auto& entry : mFirstMembers) bound = std::max(bound, entry.first.size());
    startPaths(bound);
    uint8_t n = encodeValue(document, std::string(), std::string());
    // A group still open at the end has no later value to close it, so it is written here. This
    // must precede closeAlias, which writes straight to mBuilder and would otherwise land ahead of
    // the group's bytes.
    finalizeGroup();
    // What the records of this encode grew is not held on after it.
    mSpareEncoders.clear();
    closeAlias(n);
    return getDataSize();
}

void JsonEncoder::findArrays() {
    auto r = mDescriptors.lock();
    // Only needed when bit 4 of arraySupport is clear, the one case in which encodeValue reads
    // mArrays.
    if (r && !(r->arraySupport() & 4)) KflParser::findArrays(mDescriptors, mArrays);
}

sjson::Value JsonEncoder::arrayOpeningValue(const PathDescriptor& opener) const {
    // A numeric opener carries the element count that encodeValue stored in mArrayCount; other
    // formats get a null value.
    return DecoderBase::isNumericFormat(opener.format) ? sjson::Value(mArrayCount)
                                                       : sjson::Value();
}

// Writes one value with everything below it and returns how many alias openings are still
// unclosed. The caller must pass that number on or give it to closeAlias.
uint8_t JsonEncoder::encodeValue(const sjson::Value& value, const std::string& parent,
                                 const std::string& name) {
    chargeWork();
    std::string storage;
    const std::string& path = childPath(parent, name, storage);
    uint8_t n = openTag(path) ? 1 : 0;
    bool toGroup = false;
    switch (value.type()) {
        case sjson::Value::Type::Object:
            return n + encodeObj(value.getObject(), pathFromDescriptor(path));
        case sjson::Value::Type::Array:
            break;
        default:
            return n + addData(path, value, toGroup);
    }
    const sjson::Array& elements = value.getArray();
    auto r = mDescriptors.lock();
    if (!r) return n;  // nothing could reach the message
    // With bit 4 clear, arrays are framed by separate opener, separator and closer descriptors.
    // The opener is only marked as pending here, because the first value written decides whether
    // it belongs inside a group record or in front of it.
    if (!(r->arraySupport() & 4)) {
        if (r->getArrayOpener()) {
            mArrayPending = true;
            mArrayCount = elements.size();
        }
        std::string itemName;
        if (!path.empty()) {
            // mArrays gives the name under which the elements of this array are looked up; without
            // an entry they are encoded with an empty name.
            auto it = mArrays.find(path);
            if (it != mArrays.end()) itemName = it->second;
        }
        n += encodeArr(elements, pathFromDescriptor(path), itemName);
        // If no element was written, the flag is still set; clearing it keeps this array's opener
        // from appearing before a later, unrelated value.
        mArrayPending = false;
        if (DescriptorPtr closer = r->getArrayCloser()) {
            // The closer joins the group record if a running candidate has it in its queue,
            // otherwise it goes directly into the message.
            if (isToGroup(closer->id))
                addToGroup(closer, sjson::Value());
            else
                mBuilder.add(closer.get(), emptyNode());
        }
        return n;
    }
    // With bit 4 set, the array has a descriptor of its own. An array whose path has none is
    // skipped together with its elements.
    DescriptorPtr d = r->getDescriptor(path);
    if (!d) return n;
    // Three elements give the value 3 for a numeric format and null for any other.
    sjson::Value count = DecoderBase::isNumericFormat(d->format)
                             ? sjson::Value(static_cast<uint64_t>(elements.size()))
                             : sjson::Value();
    uint8_t opened = addData(path, count, toGroup);
    uint8_t inner = encodeArr(elements, d->arrayItemPath, std::string());
    // The array's descriptor was written outside a group, so a group begun by its elements has to
    // be flushed before the closer. When toGroup is set, no closer is added here and the group
    // stays open.
    if (!toGroup) {
        finalizeGroup();
        if (DescriptorPtr closer = r->getArrayCloser()) mBuilder.add(closer.get(), emptyNode());
    }
    return n + opened + inner;
}

bool JsonEncoder::openTag(const std::string& path) {
    auto r = mDescriptors.lock();
    if (!r) return false;
    DescriptorPtr d = r->getAliasOpening(path);
    if (!d) return false;
    mBuilder.add(d.get(), emptyNode());
    return true;
}

// Writes one closer whose value is the number of openings, so two openings give a single closer
// with 2. The count is reset through the reference, so a second call writes nothing.
void JsonEncoder::closeAlias(uint8_t& count) {
    if (count != 0) {
        if (auto r = mDescriptors.lock()) {
            if (DescriptorPtr closer = r->getAliasCloser())
                mBuilder.add(closer.get(), sjson::Value(static_cast<int>(count)));
        }
    }
    count = 0;
}

uint8_t JsonEncoder::encodeObj(const sjson::Object& object, const std::string& path) {
    bool toGroup = false;
    // An empty object has no members to carry it, so it is written as a null at its own path.
    if (object.empty()) return addData(path, sjson::Value(), toGroup);
    uint8_t n = 0;
    // mFirstMembers names the member that has to be written first at this path. With members a, b
    // and c and c named, the order becomes c, a, b; if the named member is absent or already
    // first, the order stays.
    auto first = mFirstMembers.find(path);
    bool firstDone = false;
    bool atFirst = true;
    for (const auto& member : object) {
        chargeWork();
        closeAlias(n);
        if (atFirst) {
            atFirst = false;
            if (first != mFirstMembers.end() && first->second != member.first) {
                auto f = object.find(first->second);
                if (f != object.end()) {
                    n += encodeValue(f->second, path, f->first);
                    firstDone = true;
                }
            }
        }
        // The named member was written ahead of the others, so it is passed over at its usual
        // place.
        if (firstDone && first != mFirstMembers.end() && member.first == first->second) continue;
        n += encodeValue(member.second, path, member.first);
    }
    return n;
}

uint8_t JsonEncoder::encodeArr(const sjson::Array& elements, const std::string& path,
                               const std::string& name) {
    auto r = mDescriptors.lock();
    // With bit 4 set, the caller has already written the descriptor with its count, so an empty
    // array adds nothing. With it clear, a null at the array's path stands for it.
    if (elements.empty()) {
        bool toGroup = false;
        if (r && !(r->arraySupport() & 4)) return addData(path, sjson::Value(), toGroup);
        return 0;
    }
    uint8_t n = 0;
    bool firstElement = true;
    for (const auto& element : elements) {
        chargeWork();
        // Closes the openings of the element before, ahead of the separator. If each of two
        // elements opens one alias, the first is closed here with 1 and the second is returned to
        // the caller.
        closeAlias(n);
        // While a group is collecting values its bytes are not yet in mBuilder, so a separator
        // added now would land in front of them.
        if (r && !firstElement && !mGroupOpen) {
            if (DescriptorPtr separator = r->getArraySeparator())
                mBuilder.add(separator.get(), emptyNode());
        }
        firstElement = false;
        n += encodeValue(element, path, name);
    }
    return n;
}

uint8_t JsonEncoder::addData(const std::string& path, const sjson::Value& value) {
    bool toGroup = false;
    // bound: calls the other overload once
    return addData(path, value, toGroup);
}

// Routes a value to the running groups or directly into the message, and tells the caller which
// through toGroup. A path without descriptors drops the value. The result is 1 only when a
// directly written descriptor is itself an alias opening.
uint8_t JsonEncoder::addData(const std::string& path, const sjson::Value& value, bool& toGroup) {
    auto r = mDescriptors.lock();
    if (!r) return 0;
    const std::shared_ptr<const PathLookup> found = lookup(*r, path);
    const std::vector<DescriptorPtr>& list = found->list;
    if (list.empty()) return 0;
    const bool member = found->member;
    DescriptorPtr d;
    if (!member) {
        // The first descriptor whose hasNilValue matches the value wins, with the front one as
        // fallback. For a plain and a nil descriptor, 5 takes the plain one and null the nil one.
        d = list.front();
        chargeWork(list.size());
        // bound: the descriptors of the path, just charged
        for (const auto& c : list) {
            if (c->hasNilValue == value.isNull()) {
                d = c;
                break;
            }
        }
    }
    // d is null for a member, so the order of this test matters. The second half catches
    // descriptors, such as an array closer, that belong to no group by the map but are expected by
    // a running candidate.
    if (member || isToGroup(d->id)) {
        toGroup = true;
        addToGroup(list, value);
        return 0;
    }
    toGroup = false;
    // A value outside the group ends it, and the group's bytes must stand before this value and
    // before a pending array opener.
    finalizeGroup();
    if (mArrayPending) {
        mArrayPending = false;
        if (DescriptorPtr opener = r->getArrayOpener())
            mBuilder.add(opener.get(), arrayOpeningValue(*opener));
    }
    mBuilder.add(d.get(), value);
    return d->type == PathDescriptor::ALIAS_OPENING ? 1 : 0;
}

// Caches the descriptors of a path and whether any of them belongs to a group. A changed registry
// generation empties the cache; the shared pointer keeps a caller's entry alive even then.
std::shared_ptr<const JsonEncoder::PathLookup> JsonEncoder::lookup(const KflDescriptor& registry,
                                                                   const std::string& path) {
    const uint64_t generation = registry.generation();
    if (generation != mLookupGeneration) {
        mLookups.clear();
        mLookupGeneration = generation;
    }
    auto it = mLookups.find(path);
    if (it != mLookups.end()) return it->second;
    static const auto none = std::make_shared<const PathLookup>();
    auto entry = std::make_shared<PathLookup>();
    entry->list = registry.getDescriptors(path);
    chargeWork(entry->list.size());
    // A document may hold ever new paths that name no descriptor; the cache stays as small
    // as the registry.
    if (entry->list.empty()) return none;
    entry->member =
        std::any_of(entry->list.begin(), entry->list.end(),
                    [&](const DescriptorPtr& d) { return mGroupsOfMember.count(d->id) != 0; });
    mLookups.emplace(path, entry);
    return entry;
}

void JsonEncoder::addToGroup(const DescriptorPtr& d, const sjson::Value& value) {
    // bound: calls the other overload once
    addToGroup(std::vector<DescriptorPtr>{d}, value);
}

void JsonEncoder::addToGroup(const std::vector<DescriptorPtr>& list, const sjson::Value& value) {
    // Zero means that no running candidate can take the value, so new ones are set up. The two
    // marks are shared over the whole list, so a group reached from two descriptors gets one
    // encoder.
    if (filterGroups(list) == 0) {
        finalizeGroup();
        IdMarks made;
        IdMarks reached;
        for (const auto& d : list) {
            chargeWork();
            setupGroupEncoders(d->id, made, 0, reached);
        }
    }
    auto r = mDescriptors.lock();
    DescriptorPtr opener = r ? r->getArrayOpener() : nullptr;
    DescriptorPtr closer = r ? r->getArrayCloser() : nullptr;
    bool openerWritten = false;
    // The index moves on only when the candidate is kept; after an erase the next one already
    // stands at i.
    for (size_t i = 0; i < mGroupEncoders.size();) {
        chargeWork();
        GroupEncoder& g = *mGroupEncoders[i];
        mGroupOpen = true;
        if (mArrayPending && opener && closer) {
            const IdQueue& q = g.mQueue;
            DescriptorPtr pick = g.getDescriptorToUse(list);
            auto posO = q.firstPlace(opener->id);
            auto posC = q.firstPlace(closer->id);
            std::optional<int64_t> posX;
            if (pick) posX = q.firstPlace(pick->id);
            // The opener goes inside the record only if the group's queue has opener, item and
            // closer in that order. Places 2, 3 and 5 qualify; 2, 6 and 5 do not, and the opener
            // is then written before the group.
            if (posO && posC && posX && *posO < *posX && *posX < *posC) {
                if (!g.add({opener}, arrayOpeningValue(*opener), bodySize())) {
                    mGroupEncoders.erase(mGroupEncoders.begin() + i);
                    continue;
                }
            } else if (!openerWritten) {
                // Written once, whatever the number of candidate encodings.
                mBuilder.add(opener.get(), arrayOpeningValue(*opener));
                openerWritten = true;
            }
        }
        // A candidate that refuses the value can't describe this data and is dropped; the others
        // go on.
        if (!mGroupEncoders[i]->add(list, value, bodySize())) {
            mGroupEncoders.erase(mGroupEncoders.begin() + i);
            continue;
        }
        ++i;
    }
    // Cleared after the loop, not in it, so that each candidate gets to place the opener.
    mArrayPending = false;
    checkCompleteGroups();
}

// Returns the stored value and whether the id is new; the value of a known id is left unchanged.
// Ids sit in a small vector until kFew are held, and the next new one moves them all into mMany.
// That move clears mFew, so a returned pointer should not be kept across another emplace.
std::pair<unsigned*, bool> JsonEncoder::IdMarks::emplace(uint16_t id, unsigned value) {
    if (mMany.empty()) {
        // bound: at most kFew ids
        for (auto& [k, v] : mFew)
            if (k == id) return {&v, false};
        if (mFew.size() < kFew) {
            if (mFew.empty()) mFew.reserve(kFew);
            mFew.emplace_back(id, value);
            return {&mFew.back().second, true};
        }
        // bound: kFew ids, moved once
        for (const auto& [k, v] : mFew) mMany.emplace(k, v);
        mFew.clear();
    }
    auto [at, first] = mMany.emplace(id, value);
    return {&at->second, first};
}

bool JsonEncoder::IdMarks::contains(uint16_t id) const {
    if (!mMany.empty()) return mMany.count(id) != 0;
    // bound: at most kFew ids
    for (const auto& entry : mFew)
        if (entry.first == id) return true;
    return false;
}

// Variant for callers that keep a plain list: groups in done get no encoder, and the groups made
// here are appended to it.
void JsonEncoder::setupGroupEncoders(uint16_t id, std::vector<uint16_t>& done) {
    IdMarks made;
    // bound: the encoders made before, each charged when it was made
    for (uint16_t g : done) made.emplace(g, 1);
    IdMarks reached;
    const size_t before = mGroupEncoders.size();
    // bound: calls the other overload once
    setupGroupEncoders(id, made, 0, reached);
    // bound: the encoders just made, each charged
    for (size_t i = before; i < mGroupEncoders.size(); ++i)
        done.push_back(mGroupEncoders[i]->mGroup->id);
}

// In the order the groups are first met walking up from `id`, as one walk without memory would
// meet them: an id met again from as deep or deeper leads to nothing new.
void JsonEncoder::setupGroupEncoders(uint16_t id, IdMarks& made, unsigned depth,
                                     IdMarks& reached) {
    auto it = mGroupsOfMember.find(id);
    auto r = mDescriptors.lock();
    if (it == mGroupsOfMember.end() || !r || depth > kMaxGroupDepth) return;
    auto [at, first] = reached.emplace(id, depth);
    // An id met again from less deep is walked again, because the depth limit may have cut off its
    // outer groups the first time.
    if (!first) {
        if (*at <= depth) return;
        *at = depth;
    }
    for (uint16_t g : it->second) {
        chargeWork();
        // A group that is itself a member is only passed through. If 10 is in group 20 and 20 in
        // group 30, just 30 gets an encoder.
        if (mGroupsOfMember.count(g)) {
            // bound: kMaxGroupDepth levels; each id walked again only from less deep
            setupGroupEncoders(g, made, depth + 1, reached);
        } else if (!made.contains(g)) {
            if (DescriptorPtr group = r->getDescriptor(g)) {
                addGroupEncoder(group);
                made.emplace(g, 1);
            }
        }
    }
}

// Drops candidates whose queue holds none of the descriptors and returns how many remain. A
// finished record is kept regardless, as its data still has to be written.
size_t JsonEncoder::filterGroups(const std::vector<DescriptorPtr>& list) {
    if (list.empty() || mGroupEncoders.empty()) return 0;
    chargeWork(mGroupEncoders.size() * list.size());
    mGroupEncoders.erase(
        std::remove_if(mGroupEncoders.begin(), mGroupEncoders.end(),
                       [&](const std::unique_ptr<GroupEncoder>& g) {
                           if (g->mStatus == GroupEncoder::RECORD_DONE) return false;
                           return std::none_of(
                               list.begin(), list.end(),
                               [&](const DescriptorPtr& d) { return g->mQueue.contains(d->id); });
                       }),
        mGroupEncoders.end());
    return mGroupEncoders.size();
}

// Prefers the candidate whose added ids equal its group's full list. With values 1 and 2 added, a
// group of 1, 2 beats an earlier group of 1, 2, 3. Failing that, the first candidate wins, so the
// setup order decides.
const GroupEncoder* JsonEncoder::choosePreferred(
    const std::vector<const GroupEncoder*>& list) const {
    if (list.empty()) return nullptr;
    // bound: the group encoders of the value, which its caller charged
    for (const GroupEncoder* g : list)
        if (g->mGroup && g->mAdded == g->mGroup->groupIds) return g;
    return list.front();
}

void JsonEncoder::checkCompleteGroups() {
    std::vector<const GroupEncoder*> candidates;
    chargeWork(mGroupEncoders.size());
    // bound: the group encoders of the value, just charged
    for (const auto& g : mGroupEncoders)
        if ((g->mStatus == GroupEncoder::RECORD_DONE || !g->openChunk().data().empty()) &&
            g->mGroup && writtenWhenDone(*g->mGroup))
            candidates.push_back(g.get());
    if (candidates.empty()) return;
    // The candidates encode the same values in different ways, so exactly one is written and the
    // rest are discarded. The data must be taken before dropGroupEncoders retires them.
    mBuilder.addData(choosePreferred(candidates)->getData());
    dropGroupEncoders();
    mGroupOpen = false;
}

// Ends the current group. Unlike checkCompleteGroups, it also accepts a candidate that is merely
// valid and doesn't ask writtenWhenDone, since no further value will come. With no candidates
// nothing is written, so a repeated call does no harm.
void JsonEncoder::finalizeGroup() {
    mGroupOpen = false;
    std::vector<const GroupEncoder*> candidates;
    chargeWork(mGroupEncoders.size());
    // bound: the group encoders of the value, just charged
    for (const auto& g : mGroupEncoders)
        if (g->mStatus == GroupEncoder::RECORD_DONE || g->isValid() ||
            !g->openChunk().data().empty())
            candidates.push_back(g.get());
    if (!candidates.empty()) mBuilder.addData(choosePreferred(candidates)->getData());
    dropGroupEncoders();
}

// Moves the candidates to the spares rather than freeing them, so that the next group can reuse
// them.
void JsonEncoder::dropGroupEncoders() {
    // bound: the group encoders of the value, which its caller charged
    for (auto& g : mGroupEncoders) mSpareEncoders.push_back(std::move(g));
    mGroupEncoders.clear();
}

bool JsonEncoder::isToGroup(uint16_t id) const {
    // Not charged: the encoders walked are the ones of the value, which addToGroup charged.
    return std::any_of(
        mGroupEncoders.begin(), mGroupEncoders.end(),
        [&](const std::unique_ptr<GroupEncoder>& g) { return g->mQueue.contains(id); });
}

// Returns null as soon as one descriptor of the path belongs to a group; otherwise chooses by nil
// value as addData does.
DescriptorPtr JsonEncoder::getDescriptorToUse(const std::vector<DescriptorPtr>& list,
                                              bool isNull) const {
    if (list.empty()) return nullptr;
    // bound: the descriptors of one path, which the caller looked up
    for (const auto& d : list)
        if (mGroupsOfMember.count(d->id)) return nullptr;
    // bound: the descriptors of one path, which the caller looked up
    for (const auto& d : list)
        if (d->hasNilValue == isNull) return d;
    return list.front();
}

// Writes a base value reported through mState. Outside any group it is a plain field; for a
// member, a separate record is written for each group that contains it. An unknown id is ignored.
template <typename T>
void JsonEncoder::writeBaseValue(uint16_t id, T value) {
    auto r = mDescriptors.lock();
    DescriptorPtr d = r ? r->getDescriptor(id) : nullptr;
    if (!d) return;
    sjson::Value v(value);
    auto groups = mGroupsOfMember.find(id);
    if (groups == mGroupsOfMember.end()) {
        mBuilder.add(d.get(), v);
        return;
    }
    for (uint16_t g : groups->second) {
        chargeWork();
        DescriptorPtr group = r->getDescriptor(g);
        if (!group) continue;
        // A local encoder, kept out of mGroupEncoders, so the candidates of the value being
        // encoded are not disturbed.
        GroupEncoder temporary(mDescriptors, mState);
        temporary.mMaxChunkSize = mMaxChunkSize;
        temporary.mAnyOrder = true;
        temporary.setMeter(mMeter ? &*mMeter : nullptr, &mGroupSlots);
        temporary.setGroup(group);
        temporary.add({d}, v, bodySize());
        mBuilder.addData(temporary.getData());
    }
}

// The template body is visible only in this file, so the types used by the callbacks are
// instantiated here.
template void JsonEncoder::writeBaseValue<long long>(uint16_t, long long);
template void JsonEncoder::writeBaseValue<double>(uint16_t, double);
template void JsonEncoder::writeBaseValue<std::string>(uint16_t, std::string);

}  // namespace BKFL
