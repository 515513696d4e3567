// The sample buffer of the timeline parser: intake, classification, and the JSON of a sample,
// kept or decoded again from its record.
#include "legacy/logs/PMemToTimelineParser.h"

#include <algorithm>
#include <cmath>

#include "legacy/logs/PMemBinarySampleToTimelineParser.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/logs/PMemSampleWalk.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/base/Unit.h"

namespace Logging {

namespace {

using Type = sjson::Value::Type;

// Null covers both a value that is not an object and a missing key, so callers can probe any JSON.
// The pointer leads into `value` and is good only while that lives unchanged.
const sjson::Value* memberOf(const sjson::Value& value, const char* key) {
    if (value.type() != Type::Object) return nullptr;
    const auto& object = value.getObject();
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

const sjson::Value* objectMember(const sjson::Value& value, const char* key) {
    const sjson::Value* member = memberOf(value, key);
    return member && member->type() == Type::Object ? member : nullptr;
}

bool isNumber(const sjson::Value& value) { return value.isInteger() || value.type() == Type::Real; }

// Numbers outside the signed 64-bit range are limited to it, and anything that is not a number
// gives 0.
std::int64_t integerOf(const sjson::Value& value) {
    switch (value.type()) {
        case Type::Int:
            return value.getInt64();
        case Type::UInt:
            return clampToInteger<std::int64_t>(static_cast<double>(value.getUInt64()));
        case Type::Real:
            return clampToInteger<std::int64_t>(value.getReal());
        default:
            return 0;
    }
}

bool textIs(const sjson::Value* value, const char* text) {
    return value && value->type() == Type::String && value->getStr() == text;
}

}  // namespace

// The parser writes to the caller's streams without owning them, so both must outlive it. A null
// summary stream selects the single-document output.
PMemToTimelineParser::PMemToTimelineParser(std::ostream& stream, std::ostream* summaryStream,
                                           const boost::property_tree::ptree& logDefinition,
                                           const std::string& serial, const std::string& name,
                                           const std::string& hwVersion,
                                           const std::string& swVersion)
    : PMemExerciseParser(logDefinition, std::make_shared<Vellum::LogContainerJsonImpl>(), false,
                         true, ""),
      mStream(stream),
      mpSummaryStream(summaryStream),
      mSerial(serial),
      mName(name),
      mHwVersion(hwVersion),
      mSwVersion(swVersion),
      mTimeZone("+00:00") {}

PMemToTimelineParser::~PMemToTimelineParser() = default;

// A sample with a Time of its own takes the timed path. Without one, the entry is stored without
// kTimeValid.
void PMemToTimelineParser::newSample(const std::shared_ptr<Vellum::LogContainer>& sample,
                                     const std::uint8_t* data, unsigned length) {
    if (sample && sample->hasProperty("Time")) {
        newSample(sample->getDouble("Time"), sample, data, length);
        return;
    }
    SampleData entry;
    storeSample(entry, sample, data, length);
}

void PMemToTimelineParser::newSample(double time,
                                     const std::shared_ptr<Vellum::LogContainer>& sample,
                                     const std::uint8_t* data, unsigned length) {
    SampleData entry;
    entry.flags = kTimeValid;
    entry.time = time;
    storeSample(entry, sample, data, length);
}

// Keeps the sample either as the bytes of its record, to be decoded again on output, or as JSON,
// never both. The flags are worked out from the JSON first, since they are needed after it has
// been dropped. A container that is not JSON-backed is not stored.
void PMemToTimelineParser::storeSample(SampleData& data,
                                       const std::shared_ptr<Vellum::LogContainer>& sample,
                                       const std::uint8_t*, unsigned length) {
    auto* json = dynamic_cast<Vellum::LogContainerJsonImpl*>(sample.get());
    if (!json) return;
    processSample(data, *json);
    // The record being decoded, never the bytes a handler passed: some pass a copy.
    if (data.flags & kSwimming) indexSwimSample(data, *json->mpValue);
    // The length only tells whether the sample can be decoded again from the record; the bytes are
    // taken from mRecord.
    if (length != 0 && mRecord) {
        data.raw.assign(mRecord, mRecord + mRecordLength);
        // A null JSON is what makes getJson rebuild the sample from `raw`.
        data.json = sjson::Value();
    } else {
        data.raw.clear();
        data.json = *json->mpValue;
    }
    keepSample(std::move(data));
}

// Stores a sample that has no record behind it, so its JSON must be kept.
void PMemToTimelineParser::storeSample(double time, Vellum::LogContainerJsonImpl& sample) {
    SampleData data;
    data.flags = kTimeValid;
    data.time = time;
    processSample(data, sample);
    data.json = *sample.mpValue;
    if (data.flags & kSwimming) indexSwimSample(data, data.json);
    keepSample(std::move(data));
}

// Puts a sample in its place by time, which requires the buffer to be sorted by time already. It
// goes after samples of the same time: into 1, 2, 2, 3 a new 2 enters just before the 3. The new
// serial then stands out of order, so positionOf can no longer be relied on.
void PMemToTimelineParser::insertSample(double time, Vellum::LogContainerJsonImpl& sample) {
    SampleData data;
    data.flags = kTimeValid;
    data.time = time;
    processSample(data, sample);
    data.json = *sample.mpValue;
    data.serial = mNextSerial++;
    const auto at =
        std::upper_bound(mSamples.begin(), mSamples.end(), time,
                         [](double t, const SampleData& buffered) { return t < buffered.time; });
    mSamples.insert(at, std::move(data));
}

// Derives the flags and captures the parser state that decoding the record later will need. It
// must run while the parser still stands at this record, because periodic time, descriptors and
// GPS references move on with later ones.
void PMemToTimelineParser::processSample(SampleData& data, Vellum::LogContainerJsonImpl& sample) {
    data.timeBase = mLastPeriodicTime;
    data.utcReference = mHasUtcReference;
    const sjson::Value& value = *sample.mpValue;
    // Clears the bit when `on` is false, so a flag reflects this sample whatever was set before.
    const auto set = [&data](std::uint16_t bit, bool on) {
        data.flags = static_cast<std::uint16_t>(on ? data.flags | bit : data.flags & ~bit);
    };
    set(kGpsTimeOffset, memberOf(value, "GPSTimeOffset") != nullptr);

    const sjson::Value* sampleType = memberOf(value, "SampleType");
    if (textIs(sampleType, "periodic")) {
        set(kPeriodic, true);
        // The set is looked up again only after the descriptor block count has changed; the
        // periodic samples in between reuse the stored index.
        if (mStoredDescriptorBlocks != mDescriptorBlocks) {
            mStoredDescriptorSet = storeDescriptors(mDescriptors);
            mStoredDescriptorBlocks = mDescriptorBlocks;
        }
        // The meaning of `index` depends on the flags: a descriptor set for periodic samples, a
        // GPS snapshot for small and tiny ones.
        data.index = mStoredDescriptorSet;
    } else if (textIs(sampleType, "gps-small") || textIs(sampleType, "gps-tiny")) {
        const bool small = textIs(sampleType, "gps-small");
        // A small sample is decoded against the base record and a tiny one against the last GPS
        // record, so the matching reference is saved with it.
        mGpsSnapshots.push_back(small ? mGpsBaseRecord : mLastGpsRecord);
        set(kGpsSmall, small);
        set(kGpsTiny, !small);
        data.index = mGpsSnapshots.size() - 1;
    }

    set(kAltitude,
        memberOf(value, "Altitude") != nullptr || memberOf(value, "SeaLevelPressure") != nullptr);

    if (const sjson::Value* events = objectMember(value, "Events")) {
        if (const sjson::Value* lap = objectMember(*events, "Lap")) {
            set(kManualLap, textIs(memberOf(*lap, "Type"), "Manual"));
        } else if (const sjson::Value* pause = objectMember(*events, "Pause")) {
            set(kPause, true);
            if (const sjson::Value* type = memberOf(*pause, "Type")) {
                // Kinds 2 and 30 mark a pause that stops and 31 one that resumes; any other kind
                // sets only kPause.
                const std::int64_t kind = integerOf(*type);
                set(kStoppingPause, kind == 2 || kind == 30);
                set(kResumingPause, kind == 31);
            }
        }
        set(kActivity, objectMember(*events, "Activity") != nullptr);
        set(kSwimming, objectMember(*events, "Swimming") != nullptr);
    }

    if (const sjson::Value* temperature = memberOf(value, "Temperature")) {
        if (isNumber(*temperature)) {
            set(kTemperature, true);
            data.temperature = temperature->getReal();
        }
    }
    // Comes after the flags have been read from the sample and before the callers copy its JSON.
    processSampleJson(sample);
}

// Returns the index of an equal stored set, adding the set only if it is new, so samples with the
// same layout share one copy.
std::size_t PMemToTimelineParser::storeDescriptors(const DescriptorSet& descriptors) {
    // A set is known by its fields' ids, offsets and sizes.
    periodicFieldVisits().fetch_add(descriptors.size(), std::memory_order_relaxed);
    std::string key;
    key.reserve(descriptors.size() * 6);
    for (const auto& entry : descriptors)
        for (const std::uint16_t part : {entry.first.dataId, entry.first.offset, entry.first.size}) {
            // Each 16-bit part is written as two bytes, low byte first, which makes six per field:
            // 0x0123 becomes 0x23, 0x01. The fixed width keeps different sets from producing the
            // same key.
            key.push_back(static_cast<char>(part & 0xff));
            key.push_back(static_cast<char>(part >> 8));
        }
    // The current count is the index a new set will get; for a known key, emplace leaves the
    // stored index as it was.
    const auto known = mDescriptorSetIndex.emplace(std::move(key), mDescriptorSets.size());
    if (known.second) {
        mDescriptorSets.push_back(descriptors);
        // Kept in step with mDescriptorSets, because rebuild reads both with the same index.
        mDescriptorSetEnds.push_back(fieldEndsOf(descriptors));
    }
    return known.first->second;
}

// Sets up a decoder for a single sample; loops over many should pass their own to the other
// overload.
sjson::Value PMemToTimelineParser::getJson(const SampleData& data) const {
    if (!data.json.isNull()) return data.json;
    PMemBinarySampleToTimelineParser decoder(getSchema());
    return rebuild(decoder, data);
}

sjson::Value PMemToTimelineParser::getJson(PMemBinarySampleToTimelineParser& decoder,
                                           const SampleData& data) const {
    if (!data.json.isNull()) return data.json;
    return rebuild(decoder, data);
}

// Puts the decoder back into the state saved with the sample and then decodes its record. The
// state has to be restored each time, since a shared decoder still holds that of the previous
// sample.
sjson::Value PMemToTimelineParser::rebuild(PMemBinarySampleToTimelineParser& decoder,
                                           const SampleData& data) const {
    decoder.mLastPeriodicTime = data.timeBase;
    decoder.mHasUtcReference = data.utcReference;
    // The reference itself is the parser's current one, while the flag above says whether one was
    // known when the sample arrived.
    decoder.mUtcReference = mUtcReference;
    decoder.mUtcReferenceLogTime = mUtcReferenceLogTime;
    if ((data.flags & kPeriodic) && data.index < mDescriptorSets.size())
        decoder.useDescriptorSet(mDescriptorSets[data.index], mDescriptorSetEnds[data.index]);
    if ((data.flags & (kGpsSmall | kGpsTiny)) && data.index < mGpsSnapshots.size()) {
        if (data.flags & kGpsSmall) decoder.mGpsBaseRecord = mGpsSnapshots[data.index];
        if (data.flags & kGpsTiny) decoder.mLastGpsRecord = mGpsSnapshots[data.index];
    }
    // With neither JSON nor record the result is null, which output writes as an empty object.
    if (data.raw.empty()) return sjson::Value();
    ++mRedecodes;
    sjson::Value json;
    // The callback overwrites `json`, so if a record yields several values the last one counts.
    decoder.processSampleBuffer(data.raw, [&json](const sjson::Value& value) { json = value; });
    return json;
}

// Fixes the sample's JSON, so getJson no longer decodes it. Swapping with an empty vector releases
// the record's memory, which clear() would hold on to.
void PMemToTimelineParser::keepJson(SampleData& data, sjson::Value json) {
    data.json = std::move(json);
    std::vector<std::uint8_t>().swap(data.raw);
}

// Appends with the next serial, which keeps the buffer ascending by serial for the search in
// positionOf. The last two activity changes are remembered because the newest sample may itself be
// one.
void PMemToTimelineParser::keepSample(SampleData&& data) {
    data.serial = mNextSerial++;
    if (data.flags & kActivity) {
        mPreviousActivity = mLastActivity;
        mLastActivity = data.serial;
    }
    mSamples.push_back(std::move(data));
}

void PMemToTimelineParser::indexSwimSample(const SampleData& data, const sjson::Value& json) {
    // What the removal matches on: the first event, its type and previous style, the
    // distance. An activity change is never removed.
    if (data.flags & kActivity) return;
    // Only an Events array such as [{"Swimming": {...}}] is indexed, although processSample sets
    // the swimming flag from an Events object; processSampleJson runs between the two.
    const sjson::Value* events = memberOf(json, "Events");
    if (!events || events->type() != Type::Array || events->getArray().empty()) return;
    const sjson::Value& first = events->getArray().front();
    if (first.type() != Type::Object || first.getObject().empty()) return;
    const auto& event = *first.getObject().begin();
    const sjson::Value* type = memberOf(event.second, "Type");
    if (event.first != "Swimming" || !type || type->type() != Type::String) return;
    const sjson::Value* previous = memberOf(event.second, "PrevPoolLengthStyle");
    const std::string style =
        previous && previous->type() == Type::String ? previous->getStr() : std::string();
    const sjson::Value* at = memberOf(json, "Distance");
    // mNextSerial is the serial keepSample will give this sample, so indexing must come right
    // before it with no other sample stored in between.
    const SwimCandidate candidate{mNextSerial, at && isNumber(*at) ? at->getReal() : 0.0};
    mSwimByType[type->getStr()].push_back(candidate);
    mSwimByTypeStyle[{type->getStr(), style}].push_back(candidate);
}

// Finds a sample by binary search over the ascending serials. The buffer size stands for not
// found, whether the sample was erased or only marked as dropped.
std::size_t PMemToTimelineParser::positionOf(std::uint64_t serial) const {
    const auto it = std::lower_bound(
        mSamples.begin(), mSamples.end(), serial,
        [](const SampleData& data, std::uint64_t wanted) { return data.serial < wanted; });
    if (it == mSamples.end() || it->serial != serial || (it->flags & kDropped))
        return mSamples.size();
    return static_cast<std::size_t>(it - mSamples.begin());
}

void PMemToTimelineParser::dropSample(std::size_t position) {
    // Erasing deep in the buffer would move every sample after it: such a sample is only
    // marked, and left out when the buffer is finalized.
    constexpr std::size_t kEraseDepth = 16;
    // In a buffer of 100, position 84 is 16 from the end and is erased, while position 83 is only
    // marked.
    if (mSamples.size() - position <= kEraseDepth) {
        mSamples.erase(mSamples.begin() + static_cast<std::ptrdiff_t>(position));
        return;
    }
    SampleData& data = mSamples[position];
    // The entry keeps its serial, so the binary search still works across it. Its contents are
    // released now and the entry itself goes in finalize.
    data.flags |= kDropped;
    data.json = sjson::Value();
    std::vector<std::uint8_t>().swap(data.raw);
    ++mDroppedSamples;
}

// Takes back the nearest earlier swimming event in the sample buffer, identified by serial because
// positions shift when samples are erased. As in the base class, only one live candidate is
// tested, and a distance of 1 or less matches any.
void PMemToTimelineParser::deletePreviousSwimEventAtDistance(const std::string& eventType,
                                                             double distance,
                                                             const std::string& style) {
    if (mSamples.size() - mDroppedSamples < 2) return;
    auto& candidates =
        style.empty() ? mSwimByType[eventType] : mSwimByTypeStyle[{eventType, style}];
    // The newest sample is the event just stored, and the search never crosses an activity
    // change below it. Candidates removed by now are forgotten on the way.
    const std::uint64_t newest = mSamples.back().serial;
    // If the newest sample is itself an activity change, the one before it is the limit.
    const std::uint64_t floor = mLastActivity == newest ? mPreviousActivity : mLastActivity;
    std::size_t top = candidates.size();
    while (top > 0) {
        const SwimCandidate& candidate = candidates[top - 1];
        // Serials ascend within a list, so everything further down is older still and the search
        // can end.
        if (candidate.serial <= floor) return;
        if (candidate.serial == newest) {
            --top;
            continue;
        }
        const std::size_t position = positionOf(candidate.serial);
        // Already removed through the other list, so the entry is dropped here and the search goes
        // on below it.
        if (position == mSamples.size()) {
            candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(top - 1));
            --top;
            continue;
        }
        // For a distance of 50, a candidate at 50.9 is removed and one at 51 is not; either way
        // the search ends here.
        if (!(distance > 1 && std::fabs(distance - candidate.distance) >= 1)) {
            dropSample(position);
            candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(top - 1));
        }
        return;
    }
}

// Records a change of the altitude and pressure offsets at a log time, keeping running totals of
// both.
void PMemToTimelineParser::altitudeCorrection(double timeMs, std::int16_t altitudeOffset,
                                              std::int16_t pressureOffset) {
    // The pressure offset arrives in decapascals and is kept in pascals: 12 becomes 120.
    const auto pascal =
        clampToInteger<std::int32_t>(Unit::Convert(Unit::Pascal, Unit::DecaPascal, pressureOffset));
    // The entry holds the totals in force before this correction, so it must be added before they
    // change. Starting from 0, altitude offsets of 5 and then 3 leave entries with 0 and 5 and a
    // total of 8.
    mAltitudeCorrections.push_back(
        {timeMs / 1000 + mLastPeriodicTime, mAltitudeOffsetTotal, mPressureOffsetTotal});
    mAltitudeOffsetTotal =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(mAltitudeOffsetTotal) +
                                  static_cast<std::uint16_t>(altitudeOffset));
    // Added as unsigned so that a sum past the range wraps around instead of being a signed
    // overflow, which the language leaves undefined.
    mPressureOffsetTotal = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(mPressureOffsetTotal) + static_cast<std::uint32_t>(pascal));
}

}  // namespace Logging
