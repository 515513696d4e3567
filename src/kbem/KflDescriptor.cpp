#include "kbem/KflDescriptor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "kbem/KbemLog.h"

namespace BKFL {

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/KflDescriptor";

// atoi without its undefined behaviour on overflow: leading blanks, an optional sign, digits;
// the result wraps like the low bits of the number.
uint64_t leadingNumber(const std::string& text, size_t from = 0) {
    size_t i = from;
    // bound: one step per byte of the text, which the registration's meter was charged for
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t n = 0;
    // bound: one step per byte of the text, which the registration's meter was charged for
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
    return negative ? ~n + 1 : n;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Charges a meter where the work belongs to one (a registration from a message, an encode).
void chargeTo(WorkMeter* meter, uint64_t steps = 1) {
    if (meter) meter->charge(steps);
}

std::string createDebugData(uint16_t id, const std::string& text) {
    char head[16];
    std::snprintf(head, sizeof head, "%3u ", static_cast<unsigned>(id));
    std::vector<std::string> pieces;
    size_t start = 0;
    // bound: one piece per line of the text; each byte is copied once
    while (true) {
        size_t lf = text.find('\n', start);
        pieces.push_back(
            text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
        if (lf == std::string::npos) break;
        start = text.find_first_not_of('\n', lf);
        if (start == std::string::npos) {
            pieces.emplace_back();
            break;
        }
    }
    std::string out = head + pieces.back();
    // bound: one step per line of the text
    for (size_t i = 0; i + 1 < pieces.size(); ++i) out += " " + pieces[i];
    return out;
}

bool isArrayFormat(KflFormat f) {
    switch (f) {
        case KFL_UINT8:
        case KFL_UINT16:
        case KFL_UINT32:
        case KFL_UINT64:
        case KFL_INT8:
        case KFL_INT16:
        case KFL_INT32:
        case KFL_INT64:
        case KFL_FLOAT32:
        case KFL_FLOAT64:
            return true;
        default:
            return false;
    }
}

}  // namespace

const std::string KflDescriptor::KFL_EXPLICIT_TAG = "__VELLUM_EXPLICIT_TAG__";

// Builds one descriptor from its text; the registry sees it only when it is complete.
class KflDescriptor::Builder {
public:
    Builder(KflDescriptor& registry, uint16_t id, WorkMeter& meter)
        : mRegistry(registry), mMeter(meter) {
        mD->id = id;
    }

    std::shared_ptr<PathDescriptor> mD = std::make_shared<PathDescriptor>();
    // Paths under which the descriptor enters the path index, one per path or reference line.
    std::vector<std::string> mPaths;

    void applyLine(const std::string& line) {
        mMeter.charge(line.size() + 1);
        if (line[0] != '<') {
            KBEM_LOG(LOG_LEVEL_INFO, "KflDescriptor::parseDescriptor: missing '<'");
            throw KbemException("missing '<', corrupted descriptor data?");
        }
        std::string tag, value;
        size_t close = line.find('>');
        if (close == std::string::npos) {
            tag = line.substr(1);
            value = line;
        } else {
            tag = line.substr(1, close - 1);
            value = line.substr(close + 1);
        }
        if (tag.empty()) {
            KBEM_LOG(LOG_LEVEL_INFO, "KflDescriptor::parseDescriptor: empty tag");
            return;
        }
        auto it = mRegistry.mTags.find(tag);  // the table is filled once and never changed
        if (it == mRegistry.mTags.end()) {
            KBEM_LOG(LOG_LEVEL_INFO, "KflDescriptor::parseDescriptor: skipping unknown tag <%s>",
                     tag.c_str());
            return;
        }
        if (value.empty() && it->second != QRY) {
            KBEM_LOG(LOG_LEVEL_INFO, "KflDescriptor::parseDescriptor: empty attribute for <%s>",
                     tag.c_str());
            return;
        }
        switch (it->second) {
            case PTH:
                if (!parsePath(value)) throw Refused();
                break;
            case GRP:
                parseGroup(value);
                break;
            case FRM:
                parseFormat(value);
                break;
            case MOD:
                parseModifier(value);
                break;
            case REF:
                parseReference(value, PathDescriptor::REFERENCE);
                break;
            case DELTAREF:
                parseReference(value, PathDescriptor::DELTA_REFERENCE);
                break;
            case QRY:
                mD->type = PathDescriptor::QUERY;
                if (!value.empty()) parseFormat(value);
                break;
        }
    }

    struct Refused {};

private:
    DescriptorPtr lookup(uint16_t id) const { return mRegistry.lookupExcept(id, mD->id); }

    void parseFormat(const std::string& text) {
        size_t colon = text.find(':');
        size_t comma = text.find(',');
        std::string name;
        bool attributes = false;
        if (colon != std::string::npos) {
            name = text.substr(0, colon);
        } else if (comma != std::string::npos) {
            name = text.substr(0, comma);
            attributes = true;
        } else {
            name = text;
        }
        auto it = mRegistry.mFormats.find(name);
        if (it == mRegistry.mFormats.end()) {
            KBEM_LOG(LOG_LEVEL_INFO, "KflDescriptor::parseFormat: unidentified format '%s'",
                     name.c_str());
            return;
        }
        mD->format = it->second;
        if (mD->format == KFL_ENUM) {
            std::string list = colon != std::string::npos   ? text.substr(colon + 1)
                               : comma != std::string::npos ? text.substr(comma + 1)
                                                            : text;
            parseFormatEnum(list);
        }
        if (!attributes) return;
        // Each attribute reads up to the first '=' at or after it, wherever that stands; the
        // next '=' of every position is found in one pass, and a value read from the same
        // '=' again is read once, so many attributes cost no scan of the rest each.
        std::vector<size_t> nextEq(text.size() + 1, std::string::npos);
        // bound: one step per byte of the line, which applyLine charged
        for (size_t i = text.size(); i-- > 0;) nextEq[i] = text[i] == '=' ? i : nextEq[i + 1];
        size_t nilEq = std::string::npos;
        size_t precEq = std::string::npos;
        auto finish = [&] {
            if (nilEq == std::string::npos) return;
            size_t end = text.find(',', nilEq + 1);
            mD->nilValue = text.substr(
                nilEq + 1, end == std::string::npos ? std::string::npos : end - nilEq - 1);
        };
        size_t pos = comma + 1;
        while (true) {
            mMeter.charge();
            if (text.size() - pos <= 5) {
                KBEM_LOG(LOG_LEVEL_INFO, "KflDescriptor::parseFormat: unidentified additional '%s'",
                         text.substr(pos).c_str());
                return finish();
            }
            size_t eq = nextEq[pos];
            if (text.compare(pos, 4, "nill") == 0) {
                mD->hasNilValue = true;
                if (eq != std::string::npos) nilEq = eq;
            } else if (text.compare(pos, 4, "prec") == 0 && eq != std::string::npos) {
                if (eq != precEq) {
                    mD->precision = static_cast<uint8_t>(leadingNumber(text, eq + 1));
                    precEq = eq;
                }
            } else if (text.compare(pos, 8, "baseonly") == 0) {
                mD->baseOnly = true;
            }
            size_t next = text.find(',', pos);
            if (next == std::string::npos) return finish();
            pos = next + 1;
        }
    }

    void parseFormatEnum(const std::string& list) {
        size_t start = 0;
        while (start <= list.size()) {
            mMeter.charge();
            size_t comma = list.find(',', start);
            std::string piece =
                list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            start = comma == std::string::npos ? list.size() + 1 : comma + 1;
            if (piece.empty()) continue;
            size_t eq = piece.find('=');
            if (eq == std::string::npos) {
                KBEM_LOG(LOG_LEVEL_INFO, "KflDescriptor::parseFormatEnum: invalid enumeration '%s'",
                         piece.c_str());
                return;
            }
            auto code = static_cast<uint8_t>(leadingNumber(piece.substr(0, eq)));
            std::string name = piece.substr(eq + 1);
            mD->enumNames[code] = name;
            mD->enumValues[name] = code;
        }
    }

    bool parsePath(const std::string& value) {
        PathDescriptor& d = *mD;
        if (value.size() > kMaxPathBytes) {
            KBEM_LOG(LOG_LEVEL_ERROR, "Descriptor path longer than %zu bytes (id:%d)",
                     kMaxPathBytes, d.id);
            return false;
        }
        d.path = value;
        d.type = PathDescriptor::PATH;
        size_t plus = d.path.find('+');
        if (plus != std::string::npos) {
            if (d.path.find('+', plus + 1) != std::string::npos) {
                KBEM_LOG(LOG_LEVEL_ERROR, "More than one '+' sign in descriptor path (id:%d)",
                         d.id);
                return false;
            }
            d.plusMarker = true;
            d.plusPosition = plus;
            if (plus == 0)
                d.path.erase(0, 1);
            else
                d.path[plus] = '.';
        }
        size_t at;
        if ((at = d.path.find('{')) != std::string::npos) {
            d.format = KFL_NONE;
            d.type = PathDescriptor::ALIAS_OPENING;
            d.aliasName = d.path.substr(at + 1);
            d.path.erase(at);
            if (d.plusMarker && d.plusPosition >= d.path.size()) {
                d.plusMarker = false;
                d.plusPosition = 0;
            }
        } else if ((at = d.path.find('[')) != std::string::npos) {
            if (d.format == KFL_FORMAT_UNSET) {
                d.format = KFL_NONE;
            } else if (!isArrayFormat(d.format)) {
                KBEM_LOG(LOG_LEVEL_ERROR, "Invalid format for array descriptor (id:%d)", d.id);
                d.format = KFL_NONE;
            }
            uint32_t version = mRegistry.version();
            if (d.path == "[") {
                d.type = PathDescriptor::ARRAY_OPENING;
                if (version < kKbemVersion0112)
                    KBEM_LOG(LOG_LEVEL_ERROR,
                             "Kbem 1.12 array descriptor introduced but not "
                             "supported according to version info");
            } else {
                d.type = PathDescriptor::NAMED_ARRAY_OPENING;
                if (version <= kKbemVersion0112)
                    KBEM_LOG(LOG_LEVEL_ERROR,
                             "Kbem 1.13 array descriptor introduced but not "
                             "supported according to version info");
                std::string item = d.path.substr(at + 1);
                d.path.erase(at);
                if (startsWith(item, "&")) {
                    auto itemId = static_cast<uint16_t>(leadingNumber(item, 1));
                    DescriptorPtr target = lookup(itemId);
                    if (!target) {
                        KBEM_LOG(LOG_LEVEL_ERROR,
                                 "Descriptor ID (%d) specified in the array descriptor (id:%d) "
                                 "does not exist",
                                 itemId, d.id);
                        return false;
                    }
                    d.arrayItemId = itemId;
                    if (target->type != PathDescriptor::GROUP) d.arrayItemPath = target->path;
                } else {
                    d.arrayItemPath = item;
                }
                if (arrayRecursion()) {
                    KBEM_LOG(LOG_LEVEL_ERROR, "Recursive array descriptors (id:%d)", d.id);
                    return false;
                }
            }
        } else if (d.path.find('}') != std::string::npos) {
            d.type = PathDescriptor::ALIAS_CLOSING;
        } else if (d.path.find(']') != std::string::npos) {
            d.type = PathDescriptor::ARRAY_CLOSING;
        } else if (d.path.find(',') != std::string::npos) {
            d.type = PathDescriptor::ARRAY_SEPARATOR;
        }
        if (!d.path.empty() && d.path.back() == '.') d.path += KFL_EXPLICIT_TAG;
        mPaths.push_back(d.path);
        return true;
    }

    // A named array whose item path leads back to its own path, directly or through other
    // named arrays, would nest without end.
    bool arrayRecursion() const { return mRegistry.arrayLinkLoops(*mD, &mMeter); }

    void parseGroup(const std::string& value) {
        mD->groupIds.clear();
        mD->expandedMembers = 0;
        mD->groupHeight = 0;
        uint64_t members = 0;
        uint32_t height = 0;
        size_t start = 0;
        while (true) {
            mMeter.charge();
            size_t comma = value.find(',', start);
            std::string piece =
                value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            auto id = static_cast<uint16_t>(leadingNumber(piece));
            DescriptorPtr member = lookup(id);
            if (!member) {
                KBEM_LOG(LOG_LEVEL_INFO, "KflDescriptor::parseGroups: unidentified id %d in group",
                         id);
                return;
            }
            mD->groupIds.push_back(id);
            if (member->type == PathDescriptor::GROUP) {
                members += member->expandedMembers;
                height = std::max(height, member->groupHeight + 1);
            } else {
                ++members;
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        // Expanded once more for every group that lists it, a group must stay within what an
        // encoder lays out for one record.
        if (members > kMaxGroupMembers || height > kMaxGroupDepth) {
            KBEM_LOG(LOG_LEVEL_ERROR,
                     "Group expands to more than %zu members or %u levels (id:%d)",
                     kMaxGroupMembers, kMaxGroupDepth, mD->id);
            throw Refused();
        }
        mD->expandedMembers = members;
        mD->groupHeight = height;
        mD->type = PathDescriptor::GROUP;
    }

    void parseModifier(const std::string& value) {
        size_t comma = value.find(',');
        if (comma == std::string::npos) {
            KBEM_LOG(LOG_LEVEL_INFO,
                     "KflDescriptor::parseModifier: encoding and decoding modifiers required, got "
                     "[%s]",
                     value.c_str());
            return;
        }
        if (comma > kMaxModifierBytes || value.size() - comma - 1 > kMaxModifierBytes) {
            KBEM_LOG(LOG_LEVEL_ERROR, "Modifier longer than %zu bytes (id:%d)", kMaxModifierBytes,
                     mD->id);
            throw Refused();
        }
        mD->decodeModifier.init(value.substr(0, comma), "x");
        mD->encodeModifier.init(value.substr(comma + 1), "y");
    }

    void parseReference(const std::string& value, PathDescriptor::ReferenceType kind) {
        auto id = static_cast<uint16_t>(leadingNumber(value));
        DescriptorPtr target = lookup(id);
        if (!target) {
            KBEM_LOG(LOG_LEVEL_INFO, "KflDescriptor::parseReference: reference to unknown id %d",
                     id);
            return;
        }
        if (target->reference) {
            KBEM_LOG(LOG_LEVEL_INFO,
                     "KflDescriptor::parseReference: illegal reference to reference");
            return;
        }
        if (kind == PathDescriptor::DELTA_REFERENCE &&
            (mD->decodeModifier.valid || mD->encodeModifier.valid || mD->precision != 255)) {
            KBEM_LOG(LOG_LEVEL_INFO,
                     "KflDescriptor::parseReference: delta reference should not have modifier or "
                     "precision defined");
            return;
        }
        mD->reference = target;
        mD->path = target->path;
        mD->type = target->type;
        mD->referenceType = kind;
        mPaths.push_back(mD->path);
    }

    KflDescriptor& mRegistry;
    WorkMeter& mMeter;
};

KflDescriptor::KflDescriptor() {
    mTags = {{"PTH", PTH}, {"GRP", GRP},           {"FRM", FRM}, {"MOD", MOD},
             {"REF", REF}, {"DELTAREF", DELTAREF}, {"QRY", QRY}};
    mFormats = {{"none", KFL_NONE},       {"bool", KFL_BOOL},       {"d0", KFL_D0},
                {"uint8", KFL_UINT8},     {"uint16", KFL_UINT16},   {"uint32", KFL_UINT32},
                {"uint64", KFL_UINT64},   {"int8", KFL_INT8},       {"int16", KFL_INT16},
                {"int32", KFL_INT32},     {"int64", KFL_INT64},     {"duint8", KFL_DUINT8},
                {"duint16", KFL_DUINT16}, {"dint8", KFL_DINT8},     {"dint16", KFL_DINT16},
                {"float32", KFL_FLOAT32}, {"float64", KFL_FLOAT64}, {"dfloat32", KFL_DFLOAT32},
                {"enum", KFL_ENUM},       {"time64", KFL_TIME64},   {"utc32", KFL_UTC32},
                {"utc64", KFL_UTC64},     {"local64", KFL_LOCAL64}, {"utf8", KFL_UTF8}};
}

KflDescriptor::KflDescriptor(const KflDescriptor& other) : KflDescriptor() { copy(other); }

KflDescriptor::~KflDescriptor() { clear(); }

void KflDescriptor::copy(const KflDescriptor& other) {
    setVersion(other.version());
    if (&other == this) return;
    std::map<uint16_t, DescriptorPtr> byId;
    std::map<std::string, PathList> byPath;
    {
        std::lock_guard<std::mutex> lock(other.mMutex);
        byId = other.mById;
        byPath = other.mByPath;
    }
    // Descriptors are immutable, so the copy shares them; parsing into either registry
    // replaces entries of that registry only.
    std::lock_guard<std::mutex> lock(mMutex);
    // bound: one step per descriptor copied, once per copy of a registry
    for (auto& [id, d] : byId) mById.emplace(id, d);
    // bound: one step per path of the registry copied
    for (auto& [path, list] : byPath) {
        PathList own;
        // bound: one step per descriptor of the path
        for (const auto& [seq, d] : list) {
            auto it = mById.find(d->id);
            if (it != mById.end()) own.emplace(seq, it->second);
        }
        mByPath.emplace(path, std::move(own));
    }
    rebuildIndexLocked();
    bumpGenerationLocked();
}

void KflDescriptor::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mById.clear();
    mByPath.clear();
    rebuildIndexLocked();
    bumpGenerationLocked();
}

void KflDescriptor::replaceWith(KflDescriptor& fresh) {
    if (&fresh == this) return;
    std::map<uint16_t, DescriptorPtr> byId;
    std::map<std::string, PathList> byPath;
    uint32_t version = 0;
    {
        std::lock_guard<std::mutex> lock(fresh.mMutex);
        byId.swap(fresh.mById);
        byPath.swap(fresh.mByPath);
        fresh.rebuildIndexLocked();
        version = fresh.mVersion.exchange(0);
        fresh.bumpGenerationLocked();
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mById.swap(byId);
    mByPath.swap(byPath);
    rebuildIndexLocked();
    mVersion = version;
    bumpGenerationLocked();
}

void KflDescriptor::setVersion(uint32_t version) {
    uint32_t current = mVersion.load();
    // bound: ends when the version is raised or found higher
    while (version > current && !mVersion.compare_exchange_weak(current, version)) {
    }
}

uint8_t KflDescriptor::arraySupport() const {
    uint32_t v = version();
    bool opener = mArrayOpeners.load() != 0;
    if (v >= kKbemVersion0113) return opener ? 6 : 4;
    if (v == kKbemVersion0112) return opener ? 2 : 1;
    return 1;
}

void KflDescriptor::indexLocked(const DescriptorPtr& d, bool add) {
    switch (d->type) {
        case PathDescriptor::ARRAY_OPENING:
        case PathDescriptor::ALIAS_CLOSING:
        case PathDescriptor::ARRAY_CLOSING:
        case PathDescriptor::ARRAY_SEPARATOR: {
            auto& ids = mSpecial[d->type];
            if (add)
                ids.insert(d->id);
            else
                ids.erase(d->id);
            break;
        }
        case PathDescriptor::GROUP:
            // bound: the group's members, once per registration or removal
            for (uint16_t member : d->groupIds) {
                if (add)
                    mGroupMembers.emplace(member, d->id);
                else
                    mGroupMembers.erase({member, d->id});
            }
            break;
        default:
            break;
    }
    if (d->type == PathDescriptor::ARRAY_OPENING) {
        if (add)
            ++mArrayOpeners;
        else
            --mArrayOpeners;
    }
}

void KflDescriptor::addLocked(const DescriptorPtr& d, const std::vector<std::string>& paths) {
    mById[d->id] = d;
    Slot& slot = mSlots[d->id];
    // Not charged: the index must not stop half changed.
    // bound: a path and a reference's path at most, each link check within kMaxLinkScan links
    for (const auto& path : paths) {
        uint64_t seq = mNextSeq++;
        mByPath[path].emplace(seq, d);
        slot.paths.emplace_back(path, seq);
        // A link that would close a loop (possible only through a reference, which is not
        // checked when parsed) stays out of the graph, so its order stays valid.
        if (d->type == PathDescriptor::NAMED_ARRAY_OPENING)
            mArrayGraph.link(path, d->arrayItemPath, nullptr);
    }
    indexLocked(d, true);
}

void KflDescriptor::removeLocked(uint16_t id) {
    auto it = mById.find(id);
    if (it == mById.end()) return;
    const DescriptorPtr& old = it->second;
    auto slot = mSlots.find(id);
    if (slot != mSlots.end()) {
        // bound: a path and a reference's path at most
        for (const auto& [path, seq] : slot->second.paths) {
            auto p = mByPath.find(path);
            if (p == mByPath.end()) continue;
            p->second.erase(seq);
            if (p->second.empty()) mByPath.erase(p);
            if (old->type == PathDescriptor::NAMED_ARRAY_OPENING)
                mArrayGraph.unlink(path, old->arrayItemPath);
        }
        mSlots.erase(slot);
    }
    indexLocked(old, false);
    mById.erase(it);
    bumpGenerationLocked();
}

void KflDescriptor::rebuildIndexLocked() {
    mSlots.clear();
    mSpecial.clear();
    mGroupMembers.clear();
    mArrayGraph.clear();
    mArrayOpeners = 0;
    mNextSeq = 0;
    // Links are made again in the order they were first made, which needed no long search.
    std::map<uint64_t, std::pair<const std::string*, const PathDescriptor*>> links;
    // bound: one step per path of the registry, once per copy or replacement
    for (const auto& [path, list] : mByPath) {
        // bound: one step per descriptor of the path
        for (const auto& [seq, d] : list) {
            mSlots[d->id].paths.emplace_back(path, seq);
            mNextSeq = std::max(mNextSeq, seq + 1);
            if (d->type == PathDescriptor::NAMED_ARRAY_OPENING)
                links.emplace(seq, std::make_pair(&path, d.get()));
        }
    }
    // Each check stays within kMaxSearch nodes and kMaxLinkScan links.
    // bound: one link per named array of the registry
    for (const auto& [seq, link] : links)
        mArrayGraph.link(*link.first, link.second->arrayItemPath, nullptr);
    // bound: one step per descriptor of the registry, once per copy or replacement
    for (const auto& entry : mById) indexLocked(entry.second, true);
}

bool KflDescriptor::arrayLinkLoops(const PathDescriptor& d, WorkMeter* meter) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::pair<std::string, std::string> old;
    bool replacing = false;
    auto it = mById.find(d.id);
    if (it != mById.end() && it->second->type == PathDescriptor::NAMED_ARRAY_OPENING) {
        old = {it->second->path, it->second->arrayItemPath};
        replacing = true;
    }
    return mArrayGraph.wouldLoop(d.path, d.arrayItemPath, replacing ? &old : nullptr, meter);
}

uint64_t KflDescriptor::arrayChainVisits() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mArrayGraph.visits();
}

uint64_t KflDescriptor::arrayLinkScans() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mArrayGraph.linkScans();
}

void KflDescriptor::bumpGenerationLocked() {
    ++mGeneration;
    mExpansions.clear();
}

std::shared_ptr<const std::vector<uint16_t>> KflDescriptor::expandGroup(const DescriptorPtr& group,
                                                                        WorkMeter* meter) const {
    if (!group) return std::make_shared<const std::vector<uint16_t>>();
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<const Expansion> e = expansionLocked(group, meter);
    // Shares the expansion's storage.
    return std::shared_ptr<const std::vector<uint16_t>>(e, &e->ids);
}

std::shared_ptr<const KflDescriptor::Expansion> KflDescriptor::expansionLocked(
    const DescriptorPtr& group, WorkMeter* meter) const {
    auto registered = mById.find(group->id);
    const bool current = registered != mById.end() && registered->second == group;
    if (current) {
        auto known = mExpansions.find(group->id);
        if (known != mExpansions.end()) {
            chargeTo(meter);
            return known->second;
        }
    }
    auto e = std::make_shared<Expansion>();
    expandLocked(*group, 0, *e, meter);
    // An old version of a group (replaced since its holder took it) is worked out each time.
    if (current) mExpansions.emplace(group->id, e);
    return e;
}

// Members at depth `depth`: a member group expands one level deeper, up to kMaxGroupDepth, and
// at most kMaxGroupMembers ids in all. A member group worked out before (from the top, with no
// level dropped that this depth keeps) is taken whole.
void KflDescriptor::expandLocked(const PathDescriptor& group, unsigned depth, Expansion& out,
                                 WorkMeter* meter) const {
    if (depth > kMaxGroupDepth) {
        out.cut = true;
        return;
    }
    out.height = std::max(out.height, depth);
    for (uint16_t id : group.groupIds) {
        if (out.ids.size() >= kMaxGroupMembers) return;
        if (++out.steps > kMaxExpansionSteps) {
            out.cut = true;
            return;
        }
        chargeTo(meter);
        ++mExpansionSteps;
        auto it = mById.find(id);
        const PathDescriptor* d = it == mById.end() ? nullptr : it->second.get();
        if (!d || d->type != PathDescriptor::GROUP) {
            out.ids.push_back(id);
            continue;
        }
        auto known = mExpansions.find(id);
        if (known != mExpansions.end() && !known->second->cut &&
            depth + 1 + known->second->height <= kMaxGroupDepth) {
            const std::vector<uint16_t>& ids = known->second->ids;
            const size_t n = std::min(ids.size(), kMaxGroupMembers - out.ids.size());
            chargeTo(meter, n);
            mExpansionSteps += n;
            out.ids.insert(out.ids.end(), ids.begin(), ids.begin() + n);
            out.height = std::max(out.height, depth + 1 + known->second->height);
            continue;
        }
        // Every id is charged and at most kMaxGroupMembers kept.
        // bound: kMaxGroupDepth levels
        expandLocked(*d, depth + 1, out, meter);
    }
}

// Named-array graph. Every link runs from a lower to a higher order; a new link against the
// order is checked and the order mended over the nodes between its ends only (the method of
// Pearce and Kelly). A new path takes an order at the end its first link needs, so a chain
// written in either direction never searches.

uint32_t KflDescriptor::ArrayGraph::node(const std::string& path, bool asSource) {
    auto [it, added] = mIds.emplace(path, static_cast<uint32_t>(mOrder.size()));
    if (added) {
        mOrder.push_back(asSource ? --mLow : ++mHigh);
        mOut.emplace_back();
        mIn.emplace_back();
    }
    return it->second;
}

KflDescriptor::ArrayGraph::Search KflDescriptor::ArrayGraph::search(
    uint32_t start, uint32_t target, int64_t bound, bool forward,
    const std::pair<uint32_t, uint32_t>* except, std::vector<uint32_t>* found,
    WorkMeter* meter) const {
    std::vector<uint32_t> stack{start};
    std::unordered_set<uint32_t> seen{start};
    size_t scanned = 0;
    while (!stack.empty()) {
        chargeTo(meter);
        uint32_t n = stack.back();
        stack.pop_back();
        ++mVisits;
        if (found) found->push_back(n);
        const auto& links = forward ? mOut[n] : mIn[n];
        // A link straight to the target ends the search before the node's other links are
        // scanned: a node linked to many paths outside the bound is not scanned per check.
        auto direct = links.find(target);
        if (direct != links.end() && !(except && forward && except->first == n &&
                                       except->second == target && direct->second <= 1))
            return Search::Reached;
        for (const auto& [next, count] : links) {
            chargeTo(meter);
            ++mLinkScans;
            if (++scanned > kMaxLinkScan) return Search::TooLong;
            if (except && forward && except->first == n && except->second == next && count <= 1)
                continue;
            if (next == target) return Search::Reached;
            bool between = forward ? mOrder[next] <= bound : mOrder[next] >= bound;
            if (!between || !seen.insert(next).second) continue;
            if (seen.size() > kMaxSearch) return Search::TooLong;
            stack.push_back(next);
        }
    }
    return Search::NotReached;
}

bool KflDescriptor::ArrayGraph::wouldLoop(const std::string& from, const std::string& to,
                                          const std::pair<std::string, std::string>* except,
                                          WorkMeter* meter) const {
    if (from == to) return true;
    auto u = mIds.find(from);
    auto v = mIds.find(to);
    if (u == mIds.end() || v == mIds.end()) return false;
    if (mOrder[u->second] < mOrder[v->second]) return false;
    std::pair<uint32_t, uint32_t> skip;
    const std::pair<uint32_t, uint32_t>* skipped = nullptr;
    if (except) {
        auto a = mIds.find(except->first);
        auto b = mIds.find(except->second);
        if (a != mIds.end() && b != mIds.end()) {
            skip = {a->second, b->second};
            skipped = &skip;
        }
    }
    if (search(v->second, u->second, mOrder[u->second], true, skipped, nullptr, meter) !=
        Search::NotReached)
        return true;
    // The reordering that linking needs must stay within the bound as well.
    return search(u->second, uint32_t(-1), mOrder[v->second], false, nullptr, nullptr, meter) ==
           Search::TooLong;
}

bool KflDescriptor::ArrayGraph::link(const std::string& from, const std::string& to,
                                     WorkMeter* meter) {
    if (from == to) return false;
    uint32_t u = node(from, true);
    uint32_t v = node(to, false);
    auto existing = mOut[u].find(v);
    if (existing != mOut[u].end()) {
        ++existing->second;
        ++mIn[v][u];
        return true;
    }
    if (mOrder[u] > mOrder[v]) {
        std::vector<uint32_t> forward;
        if (search(v, u, mOrder[u], true, nullptr, &forward, meter) != Search::NotReached)
            return false;
        // Nodes that reach `from` and lie after `to`: they move before the forward ones.
        std::vector<uint32_t> backward;
        if (search(u, uint32_t(-1), mOrder[v], false, nullptr, &backward, meter) !=
            Search::NotReached)
            return false;
        auto byOrder = [this](uint32_t a, uint32_t b) { return mOrder[a] < mOrder[b]; };
        std::sort(forward.begin(), forward.end(), byOrder);
        std::sort(backward.begin(), backward.end(), byOrder);
        std::vector<int64_t> pool;
        pool.reserve(forward.size() + backward.size());
        // bound: at most kMaxSearch nodes, charged by the search
        for (uint32_t n : backward) pool.push_back(mOrder[n]);
        // bound: at most kMaxSearch nodes, charged by the search
        for (uint32_t n : forward) pool.push_back(mOrder[n]);
        std::sort(pool.begin(), pool.end());
        size_t i = 0;
        // bound: at most kMaxSearch nodes, charged by the search
        for (uint32_t n : backward) mOrder[n] = pool[i++];
        // bound: at most kMaxSearch nodes, charged by the search
        for (uint32_t n : forward) mOrder[n] = pool[i++];
    }
    mOut[u][v] = 1;
    mIn[v][u] = 1;
    return true;
}

void KflDescriptor::ArrayGraph::unlink(const std::string& from, const std::string& to) {
    auto u = mIds.find(from);
    auto v = mIds.find(to);
    if (u == mIds.end() || v == mIds.end()) return;
    auto out = mOut[u->second].find(v->second);
    if (out == mOut[u->second].end()) return;
    if (--out->second == 0) mOut[u->second].erase(out);
    auto in = mIn[v->second].find(u->second);
    if (in != mIn[v->second].end() && --in->second == 0) mIn[v->second].erase(in);
}

void KflDescriptor::ArrayGraph::clear() {
    mIds.clear();
    mOrder.clear();
    mOut.clear();
    mIn.clear();
    mLow = mHigh = 0;
}

DescriptorPtr KflDescriptor::lookupExcept(uint16_t id, uint16_t parsing) const {
    if (id == parsing) return nullptr;
    return getDescriptor(id);
}

bool KflDescriptor::parseDescriptor(const unsigned char* data, size_t size, Change* change) {
    if (!data || size < 2) return false;
    uint16_t id = static_cast<uint16_t>(data[0] | (data[1] << 8));
    WorkMeter meter(size, kRegisterWorkPerByte, kRegisterWorkFloor, 0, 0, "KBEM descriptor");
    auto finish = [&] {
        if (!change) return;
        auto it = mById.find(id);
        change->after = it == mById.end() ? nullptr : it->second;
        change->generationAfter = mGeneration.load();
    };
    auto start = [&] {
        if (!change) return;
        auto it = mById.find(id);
        change->before = it == mById.end() ? nullptr : it->second;
        change->generationBefore = mGeneration.load();
    };
    Builder builder(*this, id, meter);
    std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    builder.mD->debugData = createDebugData(id, text);
    try {
        if (size > 3) {
            size_t pos = 2;
            // bound: one line each time, its bytes charged by applyLine
            while (true) {
                size_t term = pos;
                // bound: one step per byte of the chunk, charged by applyLine
                while (term < size && data[term] != '\n' && data[term] != 0) ++term;
                if (term == size)
                    throw KbemException("Description attribute with no end, log corrupted?");
                std::string line(reinterpret_cast<const char*>(data) + pos, term - pos);
                pos = term + 1;
                if (!line.empty()) builder.applyLine(line);
                if (size - pos < 2) break;
            }
        }
    } catch (const Builder::Refused&) {
        std::lock_guard<std::mutex> lock(mMutex);
        start();
        removeLocked(id);
        finish();
        return false;
    } catch (...) {
        std::lock_guard<std::mutex> lock(mMutex);
        start();
        removeLocked(id);
        finish();
        throw;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    start();
    removeLocked(id);
    addLocked(builder.mD, builder.mPaths);
    bumpGenerationLocked();
    finish();
    return true;
}

DescriptorPtr KflDescriptor::getDescriptor(uint16_t id) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mById.find(id);
    return it == mById.end() ? nullptr : it->second;
}

DescriptorPtr KflDescriptor::getDescriptor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mByPath.find(path);
    return it == mByPath.end() || it->second.empty() ? nullptr : it->second.begin()->second;
}

std::vector<DescriptorPtr> KflDescriptor::getDescriptors(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<DescriptorPtr> list;
    auto it = mByPath.find(path);
    if (it == mByPath.end()) return list;
    list.reserve(it->second.size());
    // bound: the descriptors of one path
    for (const auto& entry : it->second) list.push_back(entry.second);
    return list;
}

DescriptorPtr KflDescriptor::getAliasOpening(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mByPath.find(path);
    if (it == mByPath.end()) return nullptr;
    // bound: the descriptors of one path
    for (const auto& entry : it->second)
        if (entry.second->type == PathDescriptor::ALIAS_OPENING) return entry.second;
    return nullptr;
}

std::vector<DescriptorPtr> KflDescriptor::getDescriptors() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<DescriptorPtr> all;
    all.reserve(mById.size());
    // bound: one step per descriptor of the registry
    for (const auto& entry : mById) all.push_back(entry.second);
    return all;
}

size_t KflDescriptor::longestPath() const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t longest = 0;
    // bound: one step per path of the registry
    for (const auto& entry : mByPath) longest = std::max(longest, entry.first.size());
    return longest;
}

DescriptorPtr KflDescriptor::firstOfType(PathDescriptor::PathType type) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto ids = mSpecial.find(type);
    if (ids == mSpecial.end() || ids->second.empty()) return nullptr;
    auto it = mById.find(*ids->second.begin());
    return it == mById.end() ? nullptr : it->second;
}

DescriptorPtr KflDescriptor::getArrayOpener() const {
    return firstOfType(PathDescriptor::ARRAY_OPENING);
}
DescriptorPtr KflDescriptor::getAliasCloser() const {
    return firstOfType(PathDescriptor::ALIAS_CLOSING);
}
DescriptorPtr KflDescriptor::getArrayCloser() const {
    return firstOfType(PathDescriptor::ARRAY_CLOSING);
}
DescriptorPtr KflDescriptor::getArraySeparator() const {
    return firstOfType(PathDescriptor::ARRAY_SEPARATOR);
}

std::vector<uint16_t> KflDescriptor::inGroups(uint16_t id) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<uint16_t> groups;
    // bound: the groups that list one member
    for (auto it = mGroupMembers.lower_bound({id, 0}); it != mGroupMembers.end() && it->first == id;
         ++it)
        groups.push_back(it->second);
    return groups;
}

bool KflDescriptor::isInGroup(uint16_t id, uint16_t groupId) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mGroupMembers.count({id, groupId}) != 0;
}

std::vector<std::string> KflDescriptor::getRawPathDescriptors() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> raw;
    // bound: one step per descriptor of the registry
    for (const auto& entry : mById) raw.push_back(entry.second->debugData);
    return raw;
}

}  // namespace BKFL
