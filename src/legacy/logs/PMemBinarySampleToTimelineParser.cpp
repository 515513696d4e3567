/*
 * Decodes single records again with the exercise parser and passes each resulting sample,
 * rewritten to timeline form, to a callback. processSampleBuffer sets the callback and picks the
 * decoder by block id; the decoder reports back through the newSample overrides, which rewrite the
 * JSON in place and call the callback before returning. The callback is held only during that
 * call. Periodic records also depend on the descriptors last given to useDescriptorSet.
 */
#include "legacy/logs/PMemBinarySampleToTimelineParser.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/common/DebugLog.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "platform/json/Value.h"

namespace Logging {

namespace {

using Type = sjson::Value::Type;

// Signed and unsigned values are printed from their own 64-bit type, a real goes through
// clampToInteger first, and anything that is not a number or boolean becomes 0.
std::string integerText(const sjson::Value& value) {
    switch (value.type()) {
        case Type::Int:
            return std::to_string(value.getInt64());
        case Type::UInt:
            return std::to_string(value.getUInt64());
        case Type::Real:
            return std::to_string(clampToInteger<std::int64_t>(value.getReal()));
        case Type::Bool:
            return value.getBool() ? "1" : "0";
        default:
            return "0";
    }
}

std::int64_t integerOf(const sjson::Value& value) {
    switch (value.type()) {
        case Type::Int:
            return value.getInt64();
        case Type::UInt:
            return clampToInteger<std::int64_t>(static_cast<double>(value.getUInt64()));
        case Type::Real:
            return clampToInteger<std::int64_t>(value.getReal());
        case Type::Bool:
            return value.getBool();
        default:
            return 0;
    }
}

// Returns null both for a missing key and for a value that is not an object, so a caller needs one
// test for either case.
sjson::Object* objectAt(sjson::Object& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->second.type() != Type::Object) return nullptr;
    return &it->second.getObject();
}

}  // namespace

void processSampleJson(Vellum::LogContainerJsonImpl& sample) {
    sjson::Value* root = sample.mpValue;
    if (!root || root->type() != Type::Object) return;
    sjson::Object& object = root->getObject();
    const auto events = object.find("Events");
    if (events != object.end() && events->second.type() == Type::Object) {
        sjson::Object& content = events->second.getObject();
        sjson::Object* activity = objectAt(content, "Activity");
        if (activity) {
            // The activity id is decoded as a double; as the whole number it is, the text is
            // the same, and the sample schema (integer) accepts it.
            const auto type = activity->find("ActivityType");
            if (type != activity->end() && type->second.type() == Type::Real &&
                std::fabs(type->second.getReal()) < 1e15 &&
                std::trunc(type->second.getReal()) == type->second.getReal())
                type->second = sjson::Value(static_cast<long long>(type->second.getReal()));
        }
        // Without an activity, content.end() is only a filler. It belongs to another object, so
        // `activity` must be tested before the iterator is compared.
        const auto modeId = activity ? activity->find("CustomModeId") : content.end();
        if (activity && modeId != activity->end()) {
            // The swimming branch is reached only when there is no custom mode id. It turns a
            // vector [1, 2] into [{"Item": 1}, {"Item": 2}].
            modeId->second = sjson::Value(integerText(modeId->second));
        } else if (sjson::Object* swimming = objectAt(content, "Swimming")) {
            const auto vector = swimming->find("ClassificationVector");
            if (vector != swimming->end() && vector->second.type() == Type::Array) {
                sjson::Array items;
                for (const sjson::Value& element : vector->second.getArray())
                    items.emplace_back(sjson::Object{{"Item", sjson::Value(integerOf(element))}});
                vector->second = sjson::Value(std::move(items));
            }
        }
        // Wrapping comes last because `content` and `activity` refer into the value that is moved
        // away here. {"Lap": x} becomes [{"Lap": x}].
        sjson::Array wrapped;
        wrapped.push_back(std::move(events->second));
        events->second = sjson::Value(std::move(wrapped));
    }
    const auto power = object.find("BikePower");
    if (power != object.end()) {
        // The number is copied out first, since erasing the entry ends the iterator.
        const double value = power->second.getReal();
        object.erase(power);
        object["Power"] = sjson::Value(value);
    }
    for (const char* key : {"Time", "UTC", "SampleType"}) object.erase(key);
}

// The parser gets a JSON container of its own, no device log wrapper, timeline mode and an empty
// device name.
PMemBinarySampleToTimelineParser::PMemBinarySampleToTimelineParser(
    const boost::property_tree::ptree& logDefinition)
    : PMemExerciseParser(logDefinition, std::make_shared<Vellum::LogContainerJsonImpl>(), false,
                         true, "") {}

void PMemBinarySampleToTimelineParser::processSampleBuffer(const std::vector<std::uint8_t>& record,
                                                           const SampleCallback& callback) {
    if (record.empty()) return;
    // The destructor drops the callback on every way out, an exception included, so a later sample
    // cannot reach a callback whose caller has gone.
    struct CallbackScope {
        SampleCallback& callback;
        ~CallbackScope() { callback = nullptr; }
    } scope{mSampleCallback};
    mSampleCallback = callback;
    // The first byte is the block id, so a record of 10 bytes has a payload of 9, and one of a
    // single byte has a payload of length 0.
    const std::uint8_t* payload = record.data() + 1;
    const auto length = static_cast<unsigned>(record.size() - 1);
    switch (record[0]) {
        case 3:
            processEpisodic(payload, length);
            break;
        case 2:
            processPeriodic(payload, length);
            break;
        default:
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                         "PMemBinarySampleToTimelineParser::processSampleBuffer: unhandled data "
                         "block id %d",
                         record[0]);
    }
}

// Keeps just the addresses; a new call replaces both, as the ends belong to that set.
void PMemBinarySampleToTimelineParser::useDescriptorSet(const DescriptorSet& set,
                                                        const FieldEnds& ends) {
    mPeriodicSet = &set;
    mPeriodicEnds = &ends;
}

void PMemBinarySampleToTimelineParser::newSample(
    const std::shared_ptr<Vellum::LogContainer>& sample, const std::uint8_t* data,
    unsigned length) {
    // The time is a filler: the overload called here ignores it.
    newSample(0.0, sample, data, length);
}

void PMemBinarySampleToTimelineParser::newSample(
    double, const std::shared_ptr<Vellum::LogContainer>& sample, const std::uint8_t*, unsigned) {
    // With no callback set, or a sample that is not JSON, the sample is dropped silently.
    if (!mSampleCallback) return;
    auto* json = dynamic_cast<Vellum::LogContainerJsonImpl*>(sample.get());
    if (!json) return;
    processSampleJson(*json);
    mSampleCallback(*json->mpValue);
}

}  // namespace Logging
