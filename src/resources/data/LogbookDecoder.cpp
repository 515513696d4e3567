/*
 * Decodes one move's bytes into JSON and shifts its altitudes by the calibration events it
 * carries. On the timeline road the codec hands over one sample at a time: onSample moves the
 * calibration into a list and queues the rest as text, and the output methods later correct, wrap
 * and pop the queued samples. On the other road the whole message becomes one tree, which
 * fixAltitude corrects in place. Both roads shift a sample by the sum of the recorded calibrations
 * not earlier than itself, so correction has to wait until the entire move has been read.
 * Summaries get no altitude correction, only a trimmed activity name.
 */
#include "resources/data/LogbookDecoder.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "kbem/TimelineJsonFormatter.h"
#include "platform/json/JsonText.h"

namespace KDX {

namespace {

using sjson::Value;
using Type = sjson::Value::Type;

const std::string kSamples = "Samples";
const std::string kAttributes = "Attributes";
const std::string kKfl = "kelvor/kfl";
const std::string kSample = "Sample";
const std::string kEvents = "Events";
const std::string kAltitude = "Altitude";
const std::string kAltitudeOffset = "AltitudeOffset";
const std::string kPressureOffset = "PressureOffset";
const std::string kSeaLevelPressure = "SeaLevelPressure";
const std::string kArrayBegin = "ArrayBegin";
const std::string kTimeIso = "TimeISO8601";
const std::string kSource = "Source";
const std::string kHeader = "Header";
const std::string kActivity = "Activity";

// Strings, booleans and null fail this test, so the code that shifts values leaves such members as
// they came.
bool isNumeric(const Value& v) {
    return v.type() == Type::Int || v.type() == Type::UInt || v.type() == Type::Real;
}

// Integers keep their low 32 bits; reals are truncated toward zero and, out of range, wrap
// as an integer would (a plain cast would be undefined there).
int32_t toInt32(const Value& v) {
    switch (v.type()) {
        case Type::Int:
        case Type::UInt:
            // An unsigned 4294967295 comes out as -1, because only the low 32 bits survive and are
            // then read as signed.
            return static_cast<int32_t>(static_cast<uint32_t>(v.getUInt64()));
        case Type::Real: {
            double t = std::trunc(v.getReal());
            // NaN and the infinities have no remainder that could wrap, so they count as 0.
            if (!std::isfinite(t)) return 0;
            // The remainder lies strictly between -2^32 and 2^32, which makes the cast to int64_t
            // defined. 4294967301.7 is truncated to 4294967301 and leaves 5; -1.5 is truncated to
            // -1 and comes back as -1 through the unsigned step.
            double low = std::fmod(t, 4294967296.0);  // exact, keeps the sign
            return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(low)));
        }
        default:
            return 0;
    }
}

// Goes through unsigned arithmetic because signed overflow is undefined: 2147483647 + 1 wraps to
// -2147483648.
int32_t add32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The result points into the object itself, so it must not be used after that entry has been
// erased.
const Value* member(const sjson::Object& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

Value* member(sjson::Object& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

// Gives null both for a missing key and for a member of another type, so a nested path can be
// followed with one test per step.
sjson::Object* objectMember(sjson::Object& object, const std::string& key) {
    Value* v = member(object, key);
    return v && v->type() == Type::Object ? &v->getObject() : nullptr;
}

// The first event of the array that is an object with an object member "Altitude".
sjson::Array::iterator findCalibration(sjson::Array& events) {
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->type() != Type::Object) continue;
        const Value* a = member(it->getObject(), kAltitude);
        if (a && a->type() == Type::Object) return it;
    }
    return events.end();
}

// The UTC time of a sample's time text; nothing for a text that is no such time.
std::optional<LogbookDecoder::Time> utcTime(const std::string& text) {
    // Bad text shows itself either as an exception or as a special value such as not_a_date_time.
    // Both become nullopt, since a special value has no usable place in the time order that the
    // sorts and binary searches rely on.
    try {
        const LogbookDecoder::Time time = BKFL::TimelineJsonFormatter::iso8601TimeConversion(text);
        if (!time.is_special()) return time;
    } catch (const std::exception&) {
        // device text that is no date
    }
    return std::nullopt;
}

// Logs a time text that takes no part in the altitude fix.
void noTime(const std::string& text) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "LogbookDecoder: time \"%s\" is no time, it takes no part in the altitude fix",
                 text.c_str());
}

// A text as a JSON string: sources and times come from the device and may hold quotes.
void appendJsonString(const std::string& text, std::string& out) { sjson::write(Value(text), out); }

// The Sample object of a decoded sample: Attributes, "kelvor/kfl", Sample, each an object.
sjson::Object* findSample(Value& element) {
    if (element.type() != Type::Object) return nullptr;
    sjson::Object* attributes = objectMember(element.getObject(), kAttributes);
    sjson::Object* kfl = attributes ? objectMember(*attributes, kKfl) : nullptr;
    return kfl ? objectMember(*kfl, kSample) : nullptr;
}

// The element must already be known to be an object, as its type is not tested here; fixAltitude
// makes sure of that by calling findSample first. A missing time or one that is no string gives an
// empty text, which the callers skip.
std::string findTimestamp(const Value& element) {
    const Value* t = member(element.getObject(), kTimeIso);
    return t && t->type() == Type::String ? t->getStr() : std::string();
}

// Shortens an activity name cut inside a UTF-8 character; the name is device text.
void trimIncompleteUTF8FromHeaderActivity(Value& tree) {
    try {
        if (tree.type() != Type::Object) return;
        Value* samples = member(tree.getObject(), kSamples);
        // Thrown only to reach the outer handler, which logs and lets the summary go out with its
        // names as decoded.
        if (!samples) throw std::runtime_error("no member Samples");
        for (Value& element : samples->getArray()) {
            // An exception is caught per element, so a sample of unexpected structure loses only
            // its own trimming and the loop goes on with the next.
            try {
                Value* attributes = member(element.getObject(), kAttributes);
                if (!attributes) continue;
                Value* kfl = member(attributes->getObject(), kKfl);
                if (!kfl) continue;
                Value* header = member(kfl->getObject(), kHeader);
                if (!header) continue;
                Value* activity = member(header->getObject(), kActivity);
                if (!activity || activity->type() != Type::String) continue;
                std::string name = activity->getStr();
                // The helper works on a copy of the name; a result of 0 leaves the tree untouched.
                if (Util::trimIncompleteUTF8(name) == 0) continue;
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "trimIncompleteUTF8FromHeaderActivity: Activity contains incomplete "
                             "UTF-8 character");
                *activity = Value(std::move(name));
            } catch (const std::exception& e) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "trimIncompleteUTF8FromHeaderActivity: Unknown sample structure (%s)",
                             e.what());
            }
        }
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "trimIncompleteUTF8FromHeaderActivity: UTF-8 checking/trimming omitted (%s)",
                     e.what());
    }
}

// Adds an offset to a numeric member of the timeline road, storing a real.
void applyOffset(sjson::Object& sample, const std::string& key, int32_t offset) {
    Value* v = member(sample, key);
    if (!v || !isNumeric(*v)) return;
    // The result is stored as a real even when the member was an integer: 120 with an offset of -5
    // becomes 115.0. Integers pass through toInt32 first, so a large unsigned value is shifted as
    // its signed 32-bit reading.
    double base = v->type() == Type::Real ? v->getReal() : static_cast<double>(toInt32(*v));
    *v = Value(base + static_cast<double>(offset));
}

}  // namespace

bool LogbookDecoder::setDescriptors(const std::vector<uint8_t>& descriptors) {
    // The old descriptors are dropped before the new bytes are tried, so after a false return the
    // earlier set is gone as well.
    mCodec.descriptor()->clear();
    try {
        mCodec.decode(descriptors.data(), descriptors.size());
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogbookDecoder::setDescriptors: Failed to decode descriptors (%s)", e.what());
        return false;
    }
    return true;
}

Response LogbookDecoder::decodeData(const std::vector<uint8_t>& data, std::ostream* out) {
    bool timeline = false;
    try {
        timeline = mCodec.isTimeline(data);
    } catch (const std::exception&) {
        timeline = false;  // what cannot be walked is no timeline
    }
    if (timeline) {
        bool decoded = false;
        try {
            // onSample gets the sample by mutable reference because it takes the calibration and
            // the KFL object out of it instead of copying them.
            mCodec.decodeTimelineSamplesToJson(data, [this](sjson::Object& s) { onSample(s); });
            decoded = true;
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "LogbookDecoder::decodeData: Failed to decode data by samples (%s).",
                         e.what());
            // The fallback starts again from the raw bytes and uses nothing collected here, so the
            // partial samples and calibrations are released first.
            clearSamples();
        }
        // Writing starts only once every sample is in: the calibrations must all be known.
        if (decoded) {
            if (!out) return Response::makePost(OK, {}, constructAllSamplesJsonString());
            outputSamples(*out);
            // Buffered bytes may fail only when they are pushed out, so the stream is flushed
            // before its state is tested. A failure at this point is answered as an error and not
            // retried on the other road, because part of the JSON may already be in the stream.
            out->flush();
            if (!*out) return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to write data");
            return Response::makePost(OK, {}, {});
        }
    }
    // Reached by bytes that are no timeline and by a timeline whose decoding threw. Neither has
    // put anything into the stream, so the second attempt can write from the start.
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "LogbookDecoder::decodeData: Fallback to old json decoder");
    return decodeAllAtOnce(data, out);
}

Response LogbookDecoder::decodeSummary(const std::vector<uint8_t>& data, std::ostream* out) {
    Value tree;
    try {
        tree = mCodec.decodeToJson(data.data(), data.size(), false);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogbookDecoder::decodeSummary: Failed to decode (%s)", e.what());
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode summary");
    }
    // Has to come before answer, which serializes the tree as it then stands. A failure inside is
    // only logged and does not fail the summary.
    trimIncompleteUTF8FromHeaderActivity(tree);
    return answer(tree, out, "Failed to write summary");
}

Response LogbookDecoder::decodeAllAtOnce(const std::vector<uint8_t>& data, std::ostream* out) {
    Value tree;
    try {
        tree = mCodec.decodeToJson(data.data(), data.size(), false);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogbookDecoder::decodeAllAtOnce: Failed to decode data (%s).", e.what());
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode data");
    }
    // Works on the decoded tree in place; a move without usable calibrations passes through
    // unchanged.
    fixAltitude(tree);
    return answer(tree, out, "Failed to write data");
}

// Shared end of both tree-based decodes: the JSON travels either in the response body or in the
// stream, not in both. The caller supplies the error text so that a failed write names what was
// being written.
Response LogbookDecoder::answer(const Value& tree, std::ostream* out,
                                const char* writeError) const {
    if (!out) return Response::makePost(OK, {}, sjson::write(tree));
    sjson::write(tree, *out);
    out->flush();
    // A full disk must not pass for a written file.
    if (!*out) return Response::makeError(INTERNAL_SERVER_ERROR, writeError);
    return Response::makePost(OK, {}, {});
}

// Queues a sample only if it has a time text, a KFL object and a source text; others are dropped
// without an error. The calibration is recorded before the source is looked at, so a sample
// without a source still contributes its offsets.
void LogbookDecoder::onSample(sjson::Object& sample) {
    const Value* timeText = member(sample, kTimeIso);
    if (!timeText || timeText->type() != Type::String) return;
    const std::optional<Time> parsed = utcTime(timeText->getStr());
    sjson::Object* attributes = objectMember(sample, kAttributes);
    sjson::Object* kfl = attributes ? objectMember(*attributes, kKfl) : nullptr;
    if (!kfl) return;
    // A time that is none places the sample before or after no calibration: it stays as it
    // came, and a calibration it carries stays in it.
    if (!parsed) noTime(timeText->getStr());
    // The default time is not_a_date_time and only fills the field. handleAltitudes is then not
    // called, hasAltitude stays false, and sampleToJsonString therefore does not use this time in
    // a search.
    const Time time = parsed ? *parsed : Time();
    bool hasAltitude = false;
    // True means the calibration was all the sample held. Its offsets are recorded by then, so
    // there is nothing left to queue.
    if (parsed && handleAltitudes(time, *kfl, hasAltitude)) return;
    const Value* source = member(sample, kSource);
    if (!source || source->type() != Type::String) return;
    SampleData kept;
    kept.time = time;
    kept.source = handleSource(source->getStr());
    // Only the KFL object is moved out. Source and TimeISO8601 are siblings of Attributes, so the
    // pointer to the time text is still good two lines further down. Keeping text in place of a
    // value tree lowers the memory held per sample.
    kept.sampleText = sjson::write(Value(std::move(*kfl)));
    kept.sampleText.shrink_to_fit();  // held until the whole move is in
    kept.timeText = timeText->getStr();
    kept.hasAltitude = hasAltitude;
    mSamples.push_back(std::move(kept));
}

void LogbookDecoder::clearSamples() {
    mSamples.clear();
    mAltitudeOffsets.clear();
    mOffsetSums.clear();
    // Must be reset together with the sums: applyAltitudeOffsets compares this count with the
    // number of calibrations to decide whether the sums are current.
    mOffsetsSummed = 0;
    mSources.clear();
    mSourceIndex.clear();
}

bool LogbookDecoder::handleAltitudes(const Time& time, sjson::Object& kfl, bool& hasAltitude) {
    sjson::Object* sample = objectMember(kfl, kSample);
    if (!sample) return false;
    // Set before the events are examined, so it also holds for a sample without events, which
    // returns early but may still need a shift.
    hasAltitude = member(*sample, kAltitude) != nullptr;
    Value* events = member(*sample, kEvents);
    if (!events || events->type() != Type::Array) return false;
    sjson::Array& list = events->getArray();
    auto event = findCalibration(list);
    if (event == list.end()) return false;
    sjson::Object& eventObject = event->getObject();
    const sjson::Object& calibration = member(eventObject, kAltitude)->getObject();
    const Value* a = member(calibration, kAltitudeOffset);
    const Value* p = member(calibration, kPressureOffset);
    int32_t altitudeOffset = a ? toInt32(*a) : 0;
    int32_t pressureOffset = p ? toInt32(*p) : 0;
    // A missing offset counts as 0. When both are 0 the event changes no altitude, so it is not
    // recorded and stays in the output.
    if (altitudeOffset == 0 && pressureOffset == 0) return false;
    mAltitudeOffsets.push_back(OffsetData{time, altitudeOffset, pressureOffset});

    // The offsets must have been read before this line, since calibration refers into the member
    // erased here. An event with further members stays in the list without its Altitude; one left
    // empty, or with only ArrayBegin, is removed as a whole.
    eventObject.erase(kAltitude);
    if (eventObject.empty() || (eventObject.size() == 1 && eventObject.count(kArrayBegin)))
        list.erase(event);
    // Emptied containers go from the inside out, so a sample holding only a calibration shrinks to
    // nothing: {"Sample":{"Events":[{"Altitude":{"AltitudeOffset":12}}]}} becomes {} and the
    // result is true.
    if (list.empty()) sample->erase(kEvents);
    if (sample->empty()) kfl.erase(kSample);
    return kfl.empty();
}

// Stores each distinct source text once and gives samples its index: the sources a, b, a yield 0,
// 1, 0. An index stays valid until clearSamples, because sources are only appended.
std::size_t LogbookDecoder::handleSource(const std::string& source) {
    auto found = mSourceIndex.find(source);
    if (found != mSourceIndex.end()) return found->second;
    mSources.push_back(source);
    mSourceIndex.emplace(source, mSources.size() - 1);
    return mSources.size() - 1;
}

void LogbookDecoder::applyAltitudeOffsets(SampleData& sample) const {
    // Between two clears calibrations are only appended, so an equal count means the sums are
    // still current. Sorting is needed because samples need not arrive in time order.
    if (mOffsetsSummed != mAltitudeOffsets.size()) {
        mOffsetSums = mAltitudeOffsets;
        std::stable_sort(mOffsetSums.begin(), mOffsetSums.end(),
                         [](const OffsetData& a, const OffsetData& b) { return a.time < b.time; });
        // Runs from the last entry down to the second, adding each into the one before it, so the
        // entry added is already a full sum. Offsets 10, -3, 5 become 12, 2, 5.
        for (std::size_t i = mOffsetSums.size(); i-- > 1;) {
            OffsetData& earlier = mOffsetSums[i - 1];
            earlier.altitudeOffset = add32(earlier.altitudeOffset, mOffsetSums[i].altitudeOffset);
            earlier.pressureOffset = add32(earlier.pressureOffset, mOffsetSums[i].pressureOffset);
        }
        mOffsetsSummed = mAltitudeOffsets.size();
    }
    // The first calibration not earlier than the sample holds the sums of them all.
    const auto first =
        std::lower_bound(mOffsetSums.begin(), mOffsetSums.end(), sample.time,
                         [](const OffsetData& o, const Time& t) { return o.time < t; });
    // Reaching the end means the sample is later than every calibration and needs no shift. With
    // calibrations at 10:00 and 11:00, a sample at 10:30 takes the sums stored for 11:00, and one
    // at exactly 10:00 takes those for 10:00, which cover both.
    if (first == mOffsetSums.end()) return;
    const int32_t altitude = first->altitudeOffset;
    const int32_t pressure = first->pressureOffset;
    // Later offsets can cancel each other out; the text is then not parsed and written again for
    // nothing.
    if (altitude == 0 && pressure == 0) return;
    Value kfl;
    if (!sjson::read(sample.sampleText, kfl) || kfl.type() != Type::Object) return;
    sjson::Object* s = objectMember(kfl.getObject(), kSample);
    if (!s) return;
    // applyOffset passes over a missing or non-numeric member, so a null altitude stays null while
    // the pressure can still be shifted.
    if (altitude != 0) applyOffset(*s, kAltitude, altitude);
    if (pressure != 0) applyOffset(*s, kSeaLevelPressure, pressure);
    sample.sampleText = sjson::write(kfl);
}

std::string LogbookDecoder::sampleToJsonString(SampleData& sample, bool isFirst) const {
    // This changes the sample's stored text, so a second call for the same sample would shift it
    // twice. The output methods call it once per sample and then pop the sample.
    if (sample.hasAltitude && !mAltitudeOffsets.empty()) applyAltitudeOffsets(sample);
    std::string text;
    text.reserve(sample.sampleText.size() + sample.timeText.size() + 64);
    if (!isFirst) text += ',';
    text += "{\"Attributes\":{\"kelvor/kfl\":";
    // Already JSON, so it goes in as it is; appendJsonString would turn it into one quoted string.
    text += sample.sampleText;
    text += "},\"Source\":";
    appendJsonString(sample.source < mSources.size() ? mSources[sample.source] : std::string(),
                     text);
    text += ",\"TimeISO8601\":";
    appendJsonString(sample.timeText, text);
    text += '}';
    return text;
}

void LogbookDecoder::outputSamples(std::ostream& out) {
    out << "{\"Samples\":[";
    bool first = true;
    while (!mSamples.empty()) {
        out << sampleToJsonString(mSamples.front(), first);
        first = false;
        // Each sample is released as soon as it is written, so memory falls while the output
        // grows. The queue is empty afterwards, and a further call would write {"Samples":[]}.
        mSamples.pop_front();
    }
    out << "]}";
}

std::string LogbookDecoder::constructAllSamplesJsonString() {
    std::string text = "{\"Samples\":[";
    bool first = true;
    while (!mSamples.empty()) {
        // Same order and same bytes as outputSamples, but the text builds up in memory, so
        // releasing each sample after appending it limits how much is held twice.
        text += sampleToJsonString(mSamples.front(), first);
        first = false;
        mSamples.pop_front();
    }
    text += "]}";
    return text;
}

// Works in two passes: the first collects the calibrations and removes their events, the second
// shifts the samples. They cannot be merged, since a calibration found late in the array also
// applies to samples before it.
bool fixAltitude(Value& tree) {
    if (tree.type() != Type::Object) return true;
    Value* samples = member(tree.getObject(), kSamples);
    if (!samples || samples->type() != Type::Array) return true;

    struct Record {
        LogbookDecoder::Time time;
        int32_t altitudeOffset;
        int32_t pressureOffset;
    };
    std::vector<Record> records;
    for (Value& element : samples->getArray()) {
        sjson::Object* sample = findSample(element);
        if (!sample) continue;
        Value* events = member(*sample, kEvents);
        if (!events || events->type() != Type::Array) continue;
        sjson::Array& list = events->getArray();
        auto event = findCalibration(list);
        if (event == list.end()) continue;
        std::string time = findTimestamp(element);
        if (time.empty()) continue;
        // Compared as UTC times: across a change of the UTC offset the texts mislead.
        const auto utc = utcTime(time);
        if (!utc) {
            noTime(time);
            continue;
        }
        const sjson::Object& calibration = member(event->getObject(), kAltitude)->getObject();
        const Value* a = member(calibration, kAltitudeOffset);
        const Value* p = member(calibration, kPressureOffset);
        // Both offsets must be present and numeric here, otherwise the event stays in the tree;
        // handleAltitudes takes a missing one as 0.
        if (!a || !p || !isNumeric(*a) || !isNumeric(*p)) continue;
        // Copies the numbers out before the erase below, because a and p point into the event. On
        // this road the whole event goes, along with its other members.
        records.push_back(Record{*utc, toInt32(*a), toInt32(*p)});
        list.erase(event);
    }
    if (records.empty()) return true;

    // By time, each record holding its offsets summed with those of all later ones.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.time < b.time; });
    // Altitude sums are kept in 64 bits and do not wrap, unlike the pressure sums, which add32
    // keeps to 32 bits.
    std::vector<int64_t> altitudeSums(records.size());
    int64_t altitudeSum = 0;
    for (std::size_t i = records.size(); i-- > 0;) {
        altitudeSum += records[i].altitudeOffset;
        altitudeSums[i] = altitudeSum;
        // The last record has no successor to add. For the others the next one already holds its
        // full sum, because the loop runs backwards: pressure offsets 4 and 6 become 10 and 6.
        if (i + 1 < records.size()) {
            records[i].pressureOffset =
                add32(records[i].pressureOffset, records[i + 1].pressureOffset);
        }
    }

    for (Value& element : samples->getArray()) {
        sjson::Object* sample = findSample(element);
        if (!sample || !member(*sample, kAltitude)) continue;
        std::string time = findTimestamp(element);
        if (time.empty()) continue;
        const auto utc = utcTime(time);
        if (!utc) {
            noTime(time);
            continue;
        }
        // The records not earlier than the element.
        const auto first = std::lower_bound(
            records.begin(), records.end(), *utc,
            [](const Record& r, const LogbookDecoder::Time& t) { return r.time < t; });
        // No record at or after this time means no shift. A record of the same time does count, so
        // a sample that carried a calibration is itself shifted by it.
        if (first == records.end()) continue;
        const auto index = static_cast<std::size_t>(first - records.begin());
        Value* altitude = member(*sample, kAltitude);
        // Only a real altitude is shifted on this road; an integer one stays as decoded.
        if (altitude->type() == Type::Real) {
            *altitude = Value(altitude->getReal() + static_cast<double>(altitudeSums[index]));
        }
        Value* pressure = member(*sample, kSeaLevelPressure);
        // The pressure may be of any numeric type and is stored as a 32-bit integer, losing its
        // fraction: 1013.6 with an offset of 2 becomes 1015.
        if (pressure && isNumeric(*pressure)) {
            *pressure = Value(add32(toInt32(*pressure), first->pressureOffset));
        }
    }
    return true;
}

}  // namespace KDX
