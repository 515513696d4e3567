/*
 * Cuts a decoded timeline document into parts and converts samples between a structured and a
 * compact form. split() groups samples by source when that is asked for and needed, splitSamples()
 * spreads a group over open stores by time, and a store that is full, or still open at the end,
 * goes through writeSamples() to output(), which adds a JSON text or a file name to the parts.
 * Samples are moved into the stores, so the input document is used up. The expand functions go the
 * other way, in place, for the value tree and for the property tree. The registry is read just in
 * the constructor, which fixes the namespace the R-R conversions look under.
 */
#include "kbem/TimelineJsonFormatter.h"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "kbem/KbemLog.h"
#include "platform/json/JsonText.h"

namespace BKFL {

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/TimelineJsonFormatter";
const std::string kSamplesNodeName = "Samples";
const std::string kSourceFieldName = "Source";
const std::string kAttributesNodeName = "Attributes";
const std::string kTimeStampFieldName = "TimeISO8601";

// Attribute texts nest no deeper than the JSON reader of the value tree takes; the property
// tree's reader recurses per level, so deeper texts are left as they are.
constexpr int kMaxAttributeDepth = 32;

// Counts opening brackets minus closing ones outside quoted strings and stops at the first that
// passes the limit. With a limit of 2, [[[ is too deep at its third character, while the same
// characters inside quotes count for nothing. Whether the brackets pair up is not checked; that is
// left to the parser.
bool nestsDeeperThan(const std::string& text, int limit) {
    int depth = 0;
    bool inString = false;
    // bound: one pass over the text
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // string early, which would make later brackets in the string count as nesting.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// Empty pieces are dropped, so ",a,,b" gives "a" and "b", and an empty text gives no pieces.
// Callers rely on this when they read the first character of a piece.
std::vector<std::string> splitNonEmpty(const std::string& text, char sep) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // bound: one pass over the text
    while (start <= text.size()) {
        // After a trailing separator, start equals the text's size; substr still accepts that
        // position and yields an empty piece, which is dropped.
        size_t at = text.find(sep, start);
        std::string piece =
            text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return pieces;
}

// Throws instead of creating the member, so a lookup cannot add an empty object to the sample.
// Callers need a surrounding try block.
sjson::Object& memberObject(sjson::Object& o, const std::string& key) {
    auto it = o.find(key);
    if (it == o.end()) throw std::runtime_error("no member " + key);
    return it->second.getObject();
}

}  // namespace

const TimelineJsonFormatter::IFilenameAdaptor& TimelineJsonFormatter::Options::filenameAdaptor()
    const {
    // Shared by all options without an adaptor, and static so that the returned reference stays
    // valid. A set adaptor is a plain pointer that is not owned here, so it must outlive the
    // formatter.
    static const DummyFilenameAdaptor dummy;
    if (adaptor) return *adaptor;
    return dummy;
}

// Sample store

TimelineJsonFormatter::TimeBasedSampleStore::TimeBasedSampleStore(const Options& options,
                                                                  boost::posix_time::ptime start,
                                                                  boost::posix_time::ptime end)
    : mOptions(options), mStart(start), mEnd(end) {}

// Has to run before isFull(), which looks the array up with at() and would throw if it were
// absent.
void TimelineJsonFormatter::TimeBasedSampleStore::init() {
    mDocument[kSamplesNodeName] = sjson::Value(sjson::Array{});
}

// The window starts as given and grows to include each sample taken, as long as its whole span
// stays under daysPerFile. With 7 days and a first sample at midnight on January 1, one on January
// 5 moves the end there, while one at midnight on January 8 is exactly 7 days away and is refused.
// A refused sample is not moved from, so the caller can still place it elsewhere.
bool TimelineJsonFormatter::TimeBasedSampleStore::store(sjson::Object& sample,
                                                        boost::posix_time::ptime t) {
    if (mStart <= t && t <= mEnd) {
    } else if (isInTimeLimitBelow(t)) {
        mStart = t;
    } else if (isInTimeLimitAbove(t)) {
        mEnd = t;
    } else {
        return false;
    }
    samples().emplace_back(std::move(sample));
    return true;
}

// Ignores the window, for samples that are not sorted by time. It takes whatever it is given.
bool TimelineJsonFormatter::TimeBasedSampleStore::store(sjson::Object&& sample) {
    samples().emplace_back(std::move(sample));
    return true;
}

bool TimelineJsonFormatter::TimeBasedSampleStore::isFull() const {
    // Zero means no limit on the number of samples.
    if (mOptions.samplesPerFile == 0) return false;
    return mDocument.at(kSamplesNodeName).getArray().size() >= mOptions.samplesPerFile;
}

sjson::Array& TimelineJsonFormatter::TimeBasedSampleStore::samples() {
    return mDocument[kSamplesNodeName].getArray();
}

void TimelineJsonFormatter::TimeBasedSampleStore::clear() { samples().clear(); }

// Must accept exactly the times that the timed store() accepts: splitSamples() chooses a store
// with this test and then does not look at the result of store().
bool TimelineJsonFormatter::TimeBasedSampleStore::takes(boost::posix_time::ptime t) const {
    return (mStart <= t && t <= mEnd) || isInTimeLimitBelow(t) || isInTimeLimitAbove(t);
}

bool TimelineJsonFormatter::TimeBasedSampleStore::isInTimeLimitBelow(
    boost::posix_time::ptime t) const {
    // The distance is measured from the far end of the window, not the near one, so that extending
    // it cannot stretch the whole span to daysPerFile or more. The 64-bit factor keeps the hours
    // from wrapping for a large daysPerFile.
    return t < mStart && mEnd - t < boost::posix_time::hours(24 * int64_t(mOptions.daysPerFile));
}

bool TimelineJsonFormatter::TimeBasedSampleStore::isInTimeLimitAbove(
    boost::posix_time::ptime t) const {
    return t > mEnd && t - mStart < boost::posix_time::hours(24 * int64_t(mOptions.daysPerFile));
}

// Formatter

TimelineJsonFormatter::TimelineJsonFormatter(std::weak_ptr<KflDescriptor> registry,
                                             const Options& options, const std::string& outputPath)
    : mOptions(options), mOutputPath(outputPath) {
    // If the registry is already gone, mHasIbi stays false and the R-R conversions return without
    // doing anything.
    auto r = registry.lock();
    if (!r) return;
    static const struct {
        const char* path;
        const char* ns;
    } kIbiPaths[] = {
        {"Samples.TimelineSample.Attributes.kelvor/kfl.R-R.IBI", "kelvor/kfl"},
        {"Samples.Attributes.kelvor/kfl.R-R.IBI", "kelvor/kfl"},
        {"Samples.TimelineSample.Attributes.kfl.R-R.IBI", "kfl"},
        {"Samples.Attributes.kfl.R-R.IBI", "kfl"},
    };
    // bound: four candidate paths
    for (const auto& candidate : kIbiPaths) {
        // The first path the registry knows wins, so the order of the table decides when several
        // are present.
        if (r->getDescriptor(std::string(candidate.path))) {
            mAttributeNamespace = candidate.ns;
            break;
        }
    }
    mHasIbi = !mAttributeNamespace.empty();
}

std::vector<std::string> TimelineJsonFormatter::split(sjson::Value& document) {
    std::vector<std::string> parts;
    // A document without a Samples array cannot be divided and is output whole as a single part.
    if (document.type() != sjson::Value::Type::Object ||
        !document.getObject().count(kSamplesNodeName) ||
        document.getObject()[kSamplesNodeName].type() != sjson::Value::Type::Array) {
        output(document, parts);
        return parts;
    }
    // output() increments the counter before using it, so the first part of this document gets
    // number 1.
    mFileCounter = 0;
    sjson::Object& root = document.getObject();
    sjson::Array& samples = root[kSamplesNodeName].getArray();
    bool severalSources = false;
    if (mOptions.splitBySource) {
        std::string kept;
        // bound: one step per sample of the decoded document, whose values the decode charged
        for (const auto& sample : samples) {
            if (sample.type() != sjson::Value::Type::Object) continue;
            const auto& o = sample.getObject();
            auto it = o.find(kSourceFieldName);
            // A sample without a source is filed under the field name itself, so such samples form
            // a group of their own. The grouping loop below uses the same fallback and has to stay
            // in step with this one.
            std::string source = it == o.end() ? kSourceFieldName : it->second.getStr();
            if (!kept.empty() && source != kept) severalSources = true;
            kept = source;
        }
    }
    // With one source the samples go straight to splitSamples() without being regrouped. Either
    // way a part holds just a Samples array, since each store builds its own document; other
    // members of the root are not carried over.
    if (!severalSources) {
        splitSamples(root, parts);
        return parts;
    }
    // The map is sorted by source, so the parts come out in the order of the source names, not of
    // first appearance. Within a group the samples keep their order.
    std::map<std::string, sjson::Object> groups;
    // bound: one step per sample of the decoded document, whose values the decode charged
    for (auto& sample : samples) {
        if (sample.type() != sjson::Value::Type::Object) continue;
        const auto& o = sample.getObject();
        auto it = o.find(kSourceFieldName);
        std::string source = it == o.end() ? kSourceFieldName : it->second.getStr();
        auto& group = groups[source];
        if (!group.count(kSamplesNodeName)) group[kSamplesNodeName] = sjson::Value(sjson::Array{});
        group[kSamplesNodeName].getArray().push_back(std::move(sample));
    }
    samples.clear();
    // bound: one group per source, each sample in one of them
    for (auto& entry : groups) splitSamples(entry.second, parts);
    return parts;
}

// Returns false as soon as a part cannot be output; parts added before that stay in the list. An
// empty Samples array opens no store and so yields no part.
bool TimelineJsonFormatter::splitSamples(sjson::Object& root, std::vector<std::string>& parts) {
    using boost::posix_time::ptime;
    // The open stores in the order they were opened, and the timed ones by their first time.
    // A timed sample goes to the first open store whose window takes it; the windows of open
    // stores never overlap and a store can take only times less than daysPerFile from its
    // first time, so a few stores near the time are all that need asking.
    std::map<uint64_t, TimeBasedSampleStore> stores;
    std::set<std::pair<ptime, uint64_t>> byStart;
    // Keys count up from 1, which leaves 0 free to mean no store, both in untimed and in taker
    // below. A smaller key means a store opened earlier.
    uint64_t opened = 0;
    uint64_t untimed = 0;  // 0: none open
    auto newStore = [&](ptime start, ptime end) -> uint64_t {
        uint64_t key = ++opened;
        auto& store = stores.emplace(key, TimeBasedSampleStore(mOptions, start, end)).first->second;
        store.init();
        // A store opened with default times is not timed, because a default ptime is not a date.
        // It stays out of byStart, so the time search cannot find it.
        if (store.isTimed())
            byStart.emplace(start, key);
        else
            untimed = key;
        return key;
    };
    // Writes and drops the store at `key` when it is full.
    auto flushIfFull = [&](uint64_t key) {
        auto it = stores.find(key);
        if (!it->second.isFull()) return true;
        bool ok = writeSamples(it->second, parts);
        // The index entry is removed first because its key is read from the store, which is gone
        // after the erase below. An entry left behind would make stores.at() throw on a later
        // search.
        if (it->second.isTimed())
            byStart.erase({it->second.start(), key});
        else
            untimed = 0;
        stores.erase(it);
        return ok;
    };
    const auto window = boost::posix_time::hours(24 * int64_t(mOptions.daysPerFile));
    sjson::Array& samples = root[kSamplesNodeName].getArray();
    // bound: one step per sample of the decoded document, whose values the decode charged
    for (auto& element : samples) {
        if (element.type() != sjson::Value::Type::Object) continue;
        sjson::Object& sample = element.getObject();
        // Without a day limit the timestamps are not read at all, and samples are cut by count
        // alone in their given order. Five samples with samplesPerFile 2 give parts of 2, 2 and 1.
        if (mOptions.daysPerFile == 0) {
            if (stores.empty()) newStore(ptime(), ptime());
            uint64_t last = stores.rbegin()->first;
            stores.rbegin()->second.store(std::move(sample));
            if (!flushIfFull(last)) return false;
            continue;
        }
        ptime time;
        try {
            auto it = sample.find(kTimeStampFieldName);
            if (it == sample.end()) throw std::runtime_error("no " + kTimeStampFieldName);
            time = iso8601TimeConversion(it->second.getStr());
        } catch (const std::exception& e) {
            KBEM_LOG(LOG_LEVEL_ERROR, "TimelineJsonFormatter::splitSamples: %s", e.what());
            // A sample whose time cannot be read is kept and goes to the untimed store. A text of
            // the wrong length ends there too, without the log entry, since the conversion then
            // returns a special value instead of throwing.
            time = ptime();
        }
        if (!time.is_special()) {
            uint64_t taker = 0;
            auto consider = [&](const std::pair<ptime, uint64_t>& entry) {
                ++mStoreChecks;
                // Comparing keys first avoids asking stores that could not win, since the earliest
                // opened store is the one wanted.
                if ((taker == 0 || entry.second < taker) && stores.at(entry.second).takes(time))
                    taker = entry.second;
            };
            // Key 0 sorts before every real key, so a store that starts exactly at this time falls
            // into the forward scan. Earlier starts are left to the backward scan.
            auto from = byStart.lower_bound({time, 0});
            // bound: open stores within one window of the time; their windows never overlap
            for (auto it = from; it != byStart.end() && it->first - time < window; ++it)
                consider(*it);
            // bound: open stores within one window of the time; their windows never overlap
            for (auto it = from; it != byStart.begin();) {
                --it;
                // The entries are sorted by start, so once one lies a full window back, all those
                // before it do too and the scan can end.
                if (time - it->first >= window) break;
                consider(*it);
            }
            // A new store opens with a window of zero length at this time. With 7 days and samples
            // of January 1, 10 and 5, the first two open stores 1 and 2; the third is within reach
            // of both and goes to store 1, which then covers January 1 to 5.
            if (taker == 0) taker = newStore(time, time);
            auto& store = stores.at(taker);
            ptime before = store.start();
            store.store(sample, time);
            // An earlier sample moves the start, and byStart is sorted by it. Without this new
            // entry the search would use a stale start, and flushIfFull() would not find the entry
            // to erase.
            if (store.start() != before) {
                byStart.erase({before, taker});
                byStart.emplace(store.start(), taker);
            }
            if (!flushIfFull(taker)) return false;
            continue;
        }
        // Samples without a usable time share one store, apart from the timed ones; a new one is
        // opened after a full one has been written.
        if (untimed == 0) newStore(ptime(), ptime());
        uint64_t key = untimed;
        stores.at(key).store(std::move(sample));
        if (!flushIfFull(key)) return false;
    }
    samples.clear();
    // bound: the stores opened, at most one per sample
    for (auto& entry : stores)
        if (!writeSamples(entry.second, parts)) return false;
    return true;
}

// The beats must be converted before the attributes are embedded: afterwards Attributes is a
// string, and convertIBItoData() would find no object to work on. The store is emptied whether or
// not the output succeeds.
bool TimelineJsonFormatter::writeSamples(TimeBasedSampleStore& store,
                                         std::vector<std::string>& parts) {
    // bound: the samples of one store, each stored once
    for (auto& sample : store.samples()) {
        convertIBItoData(sample.getObject());
        embedAttributes(sample.getObject());
    }
    bool ok = output(sjson::Value(store.document()), parts);
    store.clear();
    return ok;
}

// A pattern takes the number in place, so "out%03d.json" gives "out007.json" for part 7. A plain
// path gets it before the extension: "dir/tl.json" gives "dir/tl-7.json". A name without an
// extension gets ".json". An empty result tells output() to report failure.
std::string TimelineJsonFormatter::partFileName(int n) const {
    namespace fs = std::filesystem;
    size_t percent = mOutputPath.find('%');
    if (percent != std::string::npos) {
        // A second percent sign makes the pattern unusable, which also rules out an escaped "%%".
        if (mOutputPath.find('%', percent + 1) != std::string::npos) return std::string();
        // Only %d with an optional 0 flag and width: the path is never handed to printf.
        size_t i = percent + 1;
        bool zero = i < mOutputPath.size() && mOutputPath[i] == '0';
        if (zero) ++i;
        size_t width = 0;
        // bound: one pass over the output path
        while (i < mOutputPath.size() && std::isdigit(static_cast<unsigned char>(mOutputPath[i]))) {
            // The cap keeps a long run of digits from overflowing the width or asking for a huge
            // amount of padding.
            width = std::min<size_t>(width * 10 + size_t(mOutputPath[i] - '0'), 4096);
            ++i;
        }
        if (i >= mOutputPath.size() || mOutputPath[i] != 'd') return std::string();
        std::string number = std::to_string(n);
        if (number.size() < width) number.insert(0, width - number.size(), zero ? '0' : ' ');
        std::string name = mOutputPath.substr(0, percent) + number + mOutputPath.substr(i + 1);
        name = name.substr(0, mOutputPath.size() + 9);
        if (!fs::path(name).has_extension()) name += ".json";
        return name;
    }
    fs::path path(mOutputPath);
    std::string extension = path.has_extension() ? path.extension().string() : ".json";
    return (path.parent_path() / (path.stem().string() + "-" + std::to_string(n) + extension))
        .string();
}

// Without an output path the part is its JSON text. With one, the list receives the name before
// the adaptor converts it, although the file is stored under the converted name. Errors are logged
// and returned as false, not thrown.
bool TimelineJsonFormatter::output(const sjson::Value& value, std::vector<std::string>& parts) {
    if (mOutputPath.empty()) {
        parts.push_back(sjson::write(value));
        return true;
    }
    try {
        std::string name = partFileName(++mFileCounter);
        if (name.empty()) {
            KBEM_LOG(LOG_LEVEL_ERROR, "TimelineJsonFormatter::output: error in creating file");
            return false;
        }
        std::string target = mOptions.filenameAdaptor().convert(name);
        // The text is written under a temporary name and renamed once complete, so an unfinished
        // part does not appear under the target name.
        std::string temporary = target + ".tmp";
        {
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            if (!file) {
                KBEM_LOG(LOG_LEVEL_ERROR, "TimelineJsonFormatter::output: error in creating file");
                return false;
            }
            sjson::write(value, file);
            // Flushing pushes out buffered bytes, so a write error such as a full disk shows up
            // here, before the rename. The end of this block then closes the file.
            if (!file.flush()) throw std::runtime_error("cannot write " + temporary);
        }
        std::filesystem::rename(temporary, target);
        parts.push_back(name);
        return true;
    } catch (const std::exception& e) {
        KBEM_LOG(LOG_LEVEL_ERROR, "TimelineJsonFormatter::output: %s", e.what());
        return false;
    }
}

// A text of the right length whose digits cannot be read makes the Boost parsers throw, so callers
// need to catch.
boost::posix_time::ptime TimelineJsonFormatter::iso8601TimeConversion(const std::string& text) {
    using namespace boost::posix_time;
    if (text.size() != 29) return ptime(boost::date_time::not_a_date_time);
    // The first 23 characters are the local time with milliseconds and the last 6 the offset. The
    // T becomes a space because time_from_string expects one between date and time.
    std::string local = text.substr(0, 23);
    std::replace(local.begin(), local.end(), 'T', ' ');
    ptime time = time_from_string(local);
    std::vector<std::string> pieces = splitNonEmpty(text.substr(23), ':');
    if (pieces.size() != 2) return time;
    int h = boost::lexical_cast<int>(pieces[0]);
    int m = boost::lexical_cast<int>(pieces[1]);
    // The sign of the hours applies to the minutes too: -00:30 is half an hour west.
    bool west = pieces[0][0] == '-';
    time_duration offset = hours(std::abs(h)) + minutes(std::abs(m));
    // UTC is local time minus an eastern offset: 10:00 at +02:00 is 08:00, and 10:00 at -05:30 is
    // 15:30.
    return west ? time + offset : time - offset;
}

// Turns an R-R.IBI array such as [812, 790] into the Data text "812,790" and removes the array.
// Any missing level ends the conversion quietly, since a sample need not carry beats. An empty
// array becomes an empty text, which convertDatatoIBI() leaves as it is.
void TimelineJsonFormatter::convertIBItoData(sjson::Object& sample) const {
    if (!mHasIbi) return;
    auto attributes = sample.find(kAttributesNodeName);
    if (attributes == sample.end() || attributes->second.type() != sjson::Value::Type::Object)
        return;
    auto& ns = attributes->second.getObject();
    auto space = ns.find(mAttributeNamespace);
    if (space == ns.end() || space->second.type() != sjson::Value::Type::Object) return;
    auto& values = space->second.getObject();
    auto rr = values.find("R-R");
    if (rr == values.end() || rr->second.type() != sjson::Value::Type::Object) return;
    auto& rrObject = rr->second.getObject();
    // An existing Data member takes precedence and is not overwritten.
    if (rrObject.count("Data") || !rrObject.count("IBI")) return;
    if (rrObject["IBI"].type() != sjson::Value::Type::Array) {
        // One sample's bad beats cost that sample its beats, not the whole timeline.
        KBEM_LOG(LOG_LEVEL_ERROR,
                 "TimelineJsonFormatter::convertIBItoData: R-R.IBI is not an array");
        rrObject.erase("IBI");
        return;
    }
    std::string data;
    // bound: the IBI values of one sample, which the decode charged
    for (const auto& item : rrObject["IBI"].getArray()) {
        // Items that are not integers are skipped, so the text can hold fewer values than the
        // array.
        if (!item.isInteger()) continue;
        if (!data.empty()) data += ',';
        data += std::to_string(static_cast<int32_t>(item.getInt64()));
    }
    rrObject["Data"] = sjson::Value(data);
    rrObject.erase("IBI");
}

// Replaces the Attributes object by its JSON text. A second call finds a string, logs that and
// changes nothing, so the text is not quoted twice.
void TimelineJsonFormatter::embedAttributes(sjson::Object& sample) const {
    auto attributes = sample.find(kAttributesNodeName);
    if (attributes == sample.end()) return;
    if (attributes->second.type() != sjson::Value::Type::Object) {
        KBEM_LOG(LOG_LEVEL_ERROR, "TimelineJsonFormatter::embedAttributes: %s",
                 "Attributes is not an object");
        return;
    }
    attributes->second = sjson::Value(sjson::write(attributes->second));
}

void TimelineJsonFormatter::embedNodes(std::weak_ptr<KflDescriptor> registry,
                                       sjson::Value& document) {
    if (document.type() != sjson::Value::Type::Object) return;
    auto& root = document.getObject();
    auto samples = root.find(kSamplesNodeName);
    if (samples == root.end() || samples->second.type() != sjson::Value::Type::Array) return;
    // This formatter serves just to find the attribute namespace in the registry; its options and
    // empty path are not used for any output.
    TimelineJsonFormatter formatter(registry, Options(), std::string());
    // bound: one step per sample of the decoded document, whose values the decode charged
    for (auto& sample : samples->second.getArray()) {
        formatter.convertIBItoData(sample.getObject());
        formatter.embedAttributes(sample.getObject());
    }
}

// Undoes embedNodes() in the reverse order: the attribute text has to be parsed before there is an
// R-R object whose Data can be converted.
void TimelineJsonFormatter::expandEmbeddedNodes(std::weak_ptr<KflDescriptor> registry,
                                                sjson::Value& document) {
    if (document.type() != sjson::Value::Type::Object) return;
    auto& root = document.getObject();
    auto samples = root.find(kSamplesNodeName);
    if (samples == root.end() || samples->second.type() != sjson::Value::Type::Array) return;
    TimelineJsonFormatter formatter(registry, Options(), std::string());
    try {
        // bound: one step per sample of the decoded document, whose values the decode charged
        for (auto& sample : samples->second.getArray()) {
            if (sample.type() != sjson::Value::Type::Object) continue;
            formatter.expandAttributes(sample.getObject());
            formatter.convertDatatoIBI(sample.getObject());
        }
    } catch (const std::exception& e) {
        KBEM_LOG(LOG_LEVEL_ERROR, "TimelineJsonFormatter::expandEmbeddedNodes: %s", e.what());
    }
}

void TimelineJsonFormatter::expandAttributes(sjson::Object& sample) const {
    try {
        auto attributes = sample.find(kAttributesNodeName);
        if (attributes == sample.end() || attributes->second.type() != sjson::Value::Type::String)
            return;
        std::string text = boost::algorithm::trim_copy(attributes->second.getStr());
        // Just a text that begins like a JSON object is parsed. Other strings, and texts that fail
        // to parse, stay as they were.
        if (text.empty() || text[0] != '{') return;
        sjson::Value parsed;
        if (sjson::read(text, parsed) && parsed.type() == sjson::Value::Type::Object)
            attributes->second = std::move(parsed);
    } catch (const std::exception& e) {
        KBEM_LOG(LOG_LEVEL_ERROR, "TimelineJsonFormatter::expandAttributes: %s", e.what());
    }
}

// Turns the Data text "812,790" back into the IBI array [812, 790]. A sample without R-R is normal
// and passes quietly, while a missing namespace or a missing Data member is logged through the
// catch below.
void TimelineJsonFormatter::convertDatatoIBI(sjson::Object& sample) const {
    if (!mHasIbi) return;
    auto attributes = sample.find(kAttributesNodeName);
    if (attributes == sample.end() || attributes->second.type() != sjson::Value::Type::Object)
        return;
    try {
        auto& values = memberObject(attributes->second.getObject(), mAttributeNamespace);
        auto rr = values.find("R-R");
        if (rr == values.end()) return;
        auto& rrObject = rr->second.getObject();
        auto data = rrObject.find("Data");
        if (data == rrObject.end()) throw std::runtime_error("no member Data");
        if (data->second.type() != sjson::Value::Type::String || data->second.getStr().empty())
            return;
        // The pieces are copied out first, because erasing the member destroys the text and
        // invalidates the iterator.
        std::vector<std::string> pieces = splitNonEmpty(data->second.getStr(), ',');
        rrObject.erase(data);
        if (pieces.empty()) return;
        sjson::Array ibi;
        // bound: the pieces of one IBI text, one pass
        for (const auto& piece : pieces)
            ibi.emplace_back(unsigned(boost::lexical_cast<uint16_t>(piece)));
        rrObject["IBI"] = sjson::Value(std::move(ibi));
    } catch (const std::exception& e) {
        KBEM_LOG(LOG_LEVEL_ERROR, "TimelineJsonFormatter::convertDatatoIBI: %s", e.what());
    }
}

void TimelineJsonFormatter::expandEmbeddedNodes(std::weak_ptr<KflDescriptor> registry,
                                                boost::property_tree::ptree& document) {
    // The optional holds a reference into the tree, so the changes below land in the caller's
    // document.
    auto samples = document.get_child_optional(kSamplesNodeName);
    if (!samples) return;
    TimelineJsonFormatter formatter(registry, Options(), std::string());
    // bound: one step per sample of the tree
    for (auto& child : *samples) {
        // Property trees keep array elements as children with an empty key; named children are not
        // samples.
        if (!child.first.empty()) continue;
        // bound: another formatter's, once per sample
        formatter.expandAttributes(child.second);
        formatter.convertDatatoIBI(child.second);
    }
}

void TimelineJsonFormatter::expandAttributes(boost::property_tree::ptree& sample) const {
    auto attributes = sample.get_child_optional(kAttributesNodeName);
    // A node with children is already expanded and must not be parsed again.
    if (attributes && !attributes->empty()) return;
    std::string text =
        boost::algorithm::trim_copy(sample.get<std::string>(kAttributesNodeName, ""));
    if (text.empty() || text[0] != '{') return;
    if (nestsDeeperThan(text, kMaxAttributeDepth)) {
        KBEM_LOG(LOG_LEVEL_ERROR, "TimelineJsonFormatter::expandAttributes: %s",
                 "attributes nested too deep");
        return;
    }
    // The property tree's JSON reader is not known to be safe on several threads at once.
    static std::mutex parseMutex;
    boost::property_tree::ptree parsed;
    {
        // The lock covers just the parsing; each call has its own stream and result tree.
        std::lock_guard<std::mutex> lock(parseMutex);
        std::istringstream in(text);
        try {
            boost::property_tree::read_json(in, parsed);
        } catch (const boost::property_tree::json_parser_error&) {
            return;
        }
    }
    // Replaces the text node with the parsed tree. On malformed JSON this line is not reached and
    // the text stays.
    sample.put_child(kAttributesNodeName, parsed);
}

// Same conversion as for the value tree, except that the pieces stay text and are not checked as
// numbers, and missing members pass without a log entry.
void TimelineJsonFormatter::convertDatatoIBI(boost::property_tree::ptree& sample) const {
    if (!mHasIbi) return;
    // The dot separates the path's levels. The namespaces in the constructor's table contain none,
    // so each stays a single level, slash included.
    boost::property_tree::ptree::path_type path(
        kAttributesNodeName + "." + mAttributeNamespace + ".R-R", '.');
    auto rr = sample.get_child_optional(path);
    if (!rr) return;
    std::string data = rr->get<std::string>("Data", "");
    std::vector<std::string> pieces = splitNonEmpty(data, ',');
    if (data.empty() || pieces.empty()) return;
    rr->erase("Data");
    boost::property_tree::ptree ibi;
    // bound: the pieces of one IBI text, one pass
    for (const auto& piece : pieces) ibi.push_back({"", boost::property_tree::ptree(piece)});
    rr->put_child("IBI", ibi);
}

}  // namespace BKFL
