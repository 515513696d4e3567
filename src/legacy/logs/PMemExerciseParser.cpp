/*
 * Turns the records of one exercise into samples in a log, one record per processDataBuffer call,
 * with the first byte choosing between descriptors, header, periodic and episodic data. A
 * descriptor block has to come before the periodic records, because it says which fields sit at
 * which offsets. Periodic records leave their time in mLastPeriodicTime, and timed event samples
 * add their milliseconds to it, so records must be fed in stored order. Decoded samples go through
 * the newSample overloads, which end in the one that appends to `Samples`. Some corrections are
 * kept back while decoding, and getLog or the destructor settles them.
 */
#include "legacy/logs/PMemExerciseParser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <map>
#include <set>
#include <sstream>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/logs/PMemSampleWalk.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "legacy/model/base/Unit.h"

namespace Logging {

using boost::property_tree::ptree;

namespace {

constexpr double kPeriodicTimeWrap = 131072.0;  // the device's `Time` counter wraps here

// The byte width of a periodic field type; 0 for types that are not numbers ("buffer").
unsigned typeSize(const std::string& type) {
    if (type == "uint8" || type == "int8") return 1;
    if (type == "uint16" || type == "int16") return 2;
    if (type == "uint32" || type == "int32" || type == "float") return 4;
    if (type == "double") return 8;
    // An unknown type name ends here too, so a field with such a type is treated like a buffer.
    return 0;
}

// A type not named here falls through to the double at the end and reads eight bytes. Callers
// therefore have to rule out types of size 0 and make sure that typeSize(type) bytes are present.
double readRaw(const std::string& type, const std::uint8_t* p) {
    if (type == "uint8") return p[0];
    if (type == "int8") return static_cast<std::int8_t>(p[0]);
    if (type == "uint16") return u16At(p);
    // The cast to the signed type of the same width restores the sign: 0xFFFF becomes -1, where
    // uint16 would give 65535.
    if (type == "int16") return static_cast<std::int16_t>(u16At(p));
    if (type == "uint32") return u32At(p);
    if (type == "int32") return static_cast<std::int32_t>(u32At(p));
    if (type == "float") {
        const std::uint32_t bits = u32At(p);
        float f;
        // Copying the bits reinterprets them without breaking the aliasing rules that a pointer
        // cast would break.
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // The low word is stored first. The high word is widened before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    const std::uint64_t bits = u32At(p) | std::uint64_t{u32At(p + 4)} << 32;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Text with exactly `precision` decimals, so 12.5 with precision 2 gives "12.50". The classic
// locale keeps the decimal point a dot and adds no digit grouping, whatever the global C++ locale
// is.
std::string fixed(double value, int precision) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(precision) << value;
    return out.str();
}

}  // namespace

PMemExerciseParser::PMemExerciseParser(const ptree& logDefinition, const std::string& deviceName)
    : PMemParser(logDefinition), mDeviceName(deviceName) {}

PMemExerciseParser::PMemExerciseParser(const ptree& logDefinition,
                                       std::shared_ptr<Vellum::LogContainer> container,
                                       bool wrapInDeviceLog, bool timelineMode,
                                       const std::string& deviceName)
    : PMemParser(logDefinition, container),
      mWrapInDeviceLog(wrapInDeviceLog),
      mTimelineMode(timelineMode),
      mDeviceName(deviceName) {
    // From here on samples go into the nested log, while mOuterLog keeps the caller's container
    // alive. mLog is fetched back from the outer container, so that it refers to what is stored
    // there and not to the container passed in.
    if (mWrapInDeviceLog) {
        container->setContainer("kfl.DeviceLog", newContainer());
        mOuterLog = container;
        mLog = container->getContainer("kfl.DeviceLog");
    }
}

PMemExerciseParser::~PMemExerciseParser() {
    // A caller may keep the container it gave.
    try {
        // Altitude offsets and taken-back swimming events may still be pending, and would be
        // missing from a container that outlives the parser. Exceptions stop here because one
        // leaving a destructor ends the program.
        settleSamples();
    } catch (const std::exception&) {
    }
}

std::shared_ptr<Vellum::LogContainer> PMemExerciseParser::getLog() const {
    // Settling has to come before the log is handed out. It can run in a const method because the
    // pending corrections and the sample index are mutable.
    settleSamples();
    return PMemParser::getLog();
}

std::shared_ptr<Vellum::LogContainer> PMemExerciseParser::newContainer() const {
    // A kind other than JSON falls back to a property tree, so the result is not null, unlike that
    // of newEventContainer.
    if (mLog->getContainerType() == Vellum::LogContainer::JSON)
        return std::make_shared<Vellum::LogContainerJsonImpl>();
    return std::make_shared<Vellum::LogContainerPtreeImpl>();
}

std::shared_ptr<Vellum::LogContainer> PMemExerciseParser::newEventContainer() const {
    switch (mLog->getContainerType()) {
        case Vellum::LogContainer::JSON:
            return std::make_shared<Vellum::LogContainerJsonImpl>();
        case Vellum::LogContainer::PTREE:
            return std::make_shared<Vellum::LogContainerPtreeImpl>();
    }
    return nullptr;
}

std::shared_ptr<Vellum::LogArray> PMemExerciseParser::newEventArray() const {
    switch (mLog->getContainerType()) {
        case Vellum::LogContainer::JSON:
            return std::make_shared<Vellum::LogArrayJsonImpl>();
        case Vellum::LogContainer::PTREE:
            return std::make_shared<Vellum::LogArrayPtreeImpl>();
    }
    return nullptr;
}

bool PMemExerciseParser::hasDataSize(const char* function, unsigned length, unsigned needed) const {
    // A record longer than needed is accepted and its extra bytes are left unread. `length` counts
    // what the handler was given, so for episodic records the time and id are already taken off.
    if (length >= needed) return true;
    logInvalidSize(function, length);
    return false;
}

void PMemExerciseParser::logInvalidSize(const char* function, unsigned length) const {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "[%s] PMemExerciseParser::%s: invalid data size %d", mDeviceName.c_str(), function,
                 static_cast<int>(length));
}

void PMemExerciseParser::processDataBuffer(const void* data, unsigned length) {
    if (length == 0 || data == nullptr) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The block id is not part of the payload. A one-byte block gives payloadLength 0 and a
    // pointer just past the buffer, so a handler must check the length before it reads.
    const std::uint8_t* payload = bytes + 1;
    const unsigned payloadLength = length - 1;
    // Clears the record pointer on each way out, including an exception from a lookup in the log
    // definition. mRecord points into the caller's buffer and would dangle after this call.
    struct RecordScope {
        PMemExerciseParser& parser;
        ~RecordScope() {
            parser.mRecord = nullptr;
            parser.mRecordLength = 0;
        }
    } scope{*this};
    mRecord = bytes;
    mRecordLength = length;
    switch (bytes[0]) {
        case 0:
            processDescriptors(payload, payloadLength);
            break;
        case 1:
            processHeader(payload, payloadLength);
            break;
        case 2:
            processPeriodic(payload, payloadLength);
            break;
        case 3:
            processEpisodic(payload, payloadLength);
            break;
        default:
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: unhandled data block id %d",
                         mDeviceName.c_str(), "processDataBuffer", bytes[0]);
    }
}

const ptree* PMemExerciseParser::getSampleDescriptor(const ptree& samples, unsigned id) const {
    // A linear search in which the first entry with the id wins. Entries whose `id` is missing or
    // not a number are passed over. The result points into `samples` and lives no longer than that
    // tree.
    for (const auto& child : samples) {
        const auto childId = child.second.get_optional<unsigned>("id");
        if (childId && *childId == id) return &child.second;
    }
    return nullptr;
}

const ptree* PMemExerciseParser::getPeriodicSampleDescriptor(unsigned id) const {
    // get_child throws when the definition has no such section; null means that the section exists
    // but does not list the id.
    return getSampleDescriptor(mLogDefinition.get_child("training.periodic"), id);
}

const ptree* PMemExerciseParser::getEpisodicSampleDescriptor(unsigned id) const {
    return getSampleDescriptor(mLogDefinition.get_child("training.episodic"), id);
}

PMemExerciseParser::FieldEnds PMemExerciseParser::fieldEndsOf(const DescriptorSet& descriptors) {
    const auto key = [&descriptors](std::size_t place) {
        const PMEM::ParamDescriptor& d = descriptors[place].first;
        // Packs the three values into one key, so two descriptors are equal exactly when their
        // keys are. Data id 3 at offset 4 with size 2 gives 0x300040002. This relies on offset and
        // size fitting 16 bits, as the block stores them.
        return std::uint64_t{d.dataId} << 32 | std::uint64_t{d.offset} << 16 | d.size;
    };
    std::map<std::uint64_t, std::size_t> last;
    // Later places overwrite earlier ones, which leaves the last place of each key.
    for (std::size_t i = 0; i < descriptors.size(); ++i) last[key(i)] = i;
    std::set<std::uint64_t> seen;
    FieldEnds fields;
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const ptree& definition = descriptors[i].second;
        const auto type = definition.get_optional<std::string>("type");
        // Without a type or a name the record's decoding stops there: such a field stays.
        if (type && definition.get_optional<std::string>("name")) {
            const unsigned size = typeSize(*type);
            if (size == 0) continue;
        }
        // Keeps the first and the last of equal descriptors: with the same one at places 0, 3 and
        // 7, place 3 is dropped. The last must stay because a different descriptor in between may
        // have written the same name.
        if (!seen.insert(key(i)).second && last[key(i)] != i) continue;
        fields.inOrder.push_back(static_cast<std::uint32_t>(i));
    }
    const auto end = [&descriptors](std::uint32_t place) {
        const PMEM::ParamDescriptor& descriptor = descriptors[place].first;
        // Summed in 32 bits: offset 65535 plus size 65535 is 131070, which would wrap in 16 bits
        // and make the field look as if it fitted a short record.
        return std::uint32_t{descriptor.offset} + descriptor.size;
    };
    // Fields with (offset, size) of (4,4), (0,2) and (2,2) end at 8, 2 and 4. That gives places
    // {1,2,0} and ends {2,4,8}, while inOrder stays {0,1,2}. `ends` and `places` run in parallel,
    // so a prefix of one selects the same prefix of the other.
    fields.places = fields.inOrder;
    std::stable_sort(fields.places.begin(), fields.places.end(),
                     [&end](std::uint32_t a, std::uint32_t b) { return end(a) < end(b); });
    fields.ends.reserve(fields.places.size());
    for (const std::uint32_t place : fields.places) fields.ends.push_back(end(place));
    return fields;
}

void PMemExerciseParser::processDescriptors(const std::uint8_t* payload, unsigned length) {
    readDescriptors(payload, length);
    // The ends hold places in mDescriptors, so they must be rebuilt whenever that set changes.
    mFieldEnds = fieldEndsOf(mDescriptors);
    // Replaces a set that a caller may have put in. Both pointers must change together, because
    // the places in one are indexes into the other.
    mPeriodicSet = &mDescriptors;
    mPeriodicEnds = &mFieldEnds;
    // Counted even when the block was empty or bad, since the set was cleared then too.
    ++mDescriptorBlocks;
}

void PMemExerciseParser::readDescriptors(const std::uint8_t* payload, unsigned length) {
    // Cleared before the length is looked at: a bad block also ends the use of the old layout, and
    // periodic records are then dropped until a new block brings fields.
    mDescriptors.clear();
    if (length == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[%s] PMemExerciseParser::%s: size == 0",
                     mDeviceName.c_str(), "processDescriptors");
        return;
    }
    // A one-byte block has no whole count: nothing to read.
    if (length <= 2) return;
    const unsigned count = u16At(payload);
    if (count == 0) return;
    const ptree& periodic = mLogDefinition.get_child("training.periodic");
    // Stops at the stored count or at the last whole entry, whichever comes first. With a count of
    // 3 and 15 bytes, entries ending at 8 and 14 are read, and the third would end at 20.
    for (unsigned i = 0; i < count && 2 + (i + 1) * 6u <= length; ++i) {
        const std::uint8_t* entry = payload + 2 + i * 6;
        // An entry is three 16-bit values: data id, offset in the periodic payload and size.
        const PMEM::ParamDescriptor descriptor{u16At(entry), u16At(entry + 2), u16At(entry + 4)};
        if (const ptree* definition = getSampleDescriptor(periodic, descriptor.dataId)) {
            // The definition is copied into the set, so periodic records need no search by id. An
            // entry with an unknown id can be left out without shifting the others, because
            // offsets count from the start of the payload.
            mDescriptors.emplace_back(descriptor, *definition);
        } else {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "PMemExerciseParser::processDescriptors: no descriptor found for data ID "
                         "%u",
                         descriptor.dataId);
        }
    }
}

void PMemExerciseParser::processPeriodic(const std::uint8_t* payload, unsigned length) {
    const DescriptorSet& descriptors = *mPeriodicSet;
    // Without descriptors the bytes have no known layout, so the record is dropped and nothing is
    // logged.
    if (descriptors.empty()) return;
    if (length == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[%s] PMemExerciseParser::%s: size == 0",
                     mDeviceName.c_str(), "processPeriodic");
        return;
    }
    const char* function = "processPeriodic";
    const char* device = mDeviceName.c_str();
    std::shared_ptr<Vellum::LogContainer> sample = newContainer();
    std::shared_ptr<Vellum::LogContainer> app = newContainer();
    bool hasTime = false;
    double time = 0;

    // The fields inside the record, in the set's order: a set may hold far more fields than a
    // record has bytes, and a record costs only those it holds.
    const std::vector<std::uint32_t>& ends = mPeriodicEnds->ends;
    // Counts the fields that end at or before the record's length. With ends {2,4,8} and a length
    // of 5 the result is 2, so the field ending at 8 is left out and the record still gives a
    // sample.
    const auto fitting =
        static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), length) - ends.begin());
    const bool all = fitting == ends.size();
    if (!all) {
        mFittingFields.assign(mPeriodicEnds->places.begin(),
                              mPeriodicEnds->places.begin() + static_cast<std::ptrdiff_t>(fitting));
        // The prefix comes in order of ends, and sorting brings back the set's order. That order
        // matters when two fields share a name, because the later one's value stays.
        std::sort(mFittingFields.begin(), mFittingFields.end());
    }
    const std::vector<std::uint32_t>& fields = all ? mPeriodicEnds->inOrder : mFittingFields;
    for (const std::uint32_t place : fields) {
        // A bare count that orders no other memory access, so relaxed is enough.
        periodicFieldVisits().fetch_add(1, std::memory_order_relaxed);
        const auto& entry = descriptors[place];
        const PMEM::ParamDescriptor& descriptor = entry.first;
        const ptree& definition = entry.second;
        // These two lookups throw when the entry is missing. The exception leaves before
        // newSample, so the record adds no sample and mLastPeriodicTime keeps its old value.
        const std::string type = definition.get<std::string>("type");
        const std::string name = definition.get<std::string>("name");
        const unsigned size = typeSize(type);
        if (size == 0) continue;
        // The bounds above were worked out from the descriptor's size, while readRaw goes by the
        // type. They must agree, or the read could pass the end of the payload.
        if (size != descriptor.size) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "PMem: Data type %s has invalid type/size (%s (%lu), size should be %d)",
                         name.c_str(), type.c_str(), static_cast<unsigned long>(size),
                         descriptor.size);
            continue;
        }
        const double raw = readRaw(type, payload + descriptor.offset);
        const auto valueDefinition = definition.get_child_optional("value");
        if (!valueDefinition) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: did not get value for %s", device, function,
                         name.c_str());
            continue;
        }
        const std::string unit = valueDefinition->get<std::string>("unit", "none");
        const int precision = valueDefinition->get<int>("precision", -1);
        const double offset = valueDefinition->get<double>("offset", 0.0);
        const double scale = valueDefinition->get<double>("scale", 1.0);
        const auto ignoreIf = valueDefinition->get_optional<double>("ignoreif");
        // Compared with the stored number, before offset and scale are applied.
        if (ignoreIf && raw == *ignoreIf) continue;
        // The offset is added before scaling: raw 750 with offset -500 and scale 0.1 gives 25.
        double value = scale * (offset + raw);
        // The limits apply to the scaled value before unit conversion, so they have to be given in
        // the internal unit. A value equal to a limit passes.
        const auto min = valueDefinition->get_optional<double>("limit.min");
        if (min && value < *min) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: value %s is outside unit type min limit "
                         "(actual: %f, limit: %f)",
                         device, function, name.c_str(), value, *min);
            continue;
        }
        const auto max = valueDefinition->get_optional<double>("limit.max");
        if (max && value > *max) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: value %s is outside unit type max limit "
                         "(actual: %f, limit: %f)",
                         device, function, name.c_str(), value, *max);
            continue;
        }
        const Unit::UnitType unitType = Unit::TypeFromString(unit);
        if (unitType != Unit::None)
            value = Unit::Convert(Unit::InternalTypeForUnit(unitType), unitType, value);

        // The running maximum lives in the log itself, not in the sample, and so carries over from
        // record to record. It takes the converted value, and values ignored or outside the limits
        // do not reach it.
        if (const auto saveMax = valueDefinition->get_optional<std::string>("savemax")) {
            double best = value;
            if (mLog->hasProperty(*saveMax)) {
                try {
                    best = std::max(value, mLog->getDouble(*saveMax));
                } catch (const std::exception&) {
                    // Not a number there: the new value takes its place.
                }
            }
            mLog->setDouble(*saveMax, best);
        }

        // "RuleOutput" has ten letters, so the eleventh character is the slot: "RuleOutput3" uses
        // mRuleSlotApps[2]. A name with another last character, or a digit outside 1 to 5, is
        // logged and then stored below as an ordinary field.
        if (name.size() == 11 && name.find("RuleOutput") != std::string::npos) {
            const char slot = name[10];
            const bool digit = slot >= '0' && slot <= '9';
            const int n = slot - '0';
            if (!digit || n < 1 || n > 5) {
                if (digit)
                    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                 "[%s] PMemExerciseParser::%s: invalid rule slot: %s", device,
                                 function, name.c_str());
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "[%s] PMemExerciseParser::%s: possibly invalid rule name: %s", device,
                             function, name.c_str());
            } else {
                // The container is shared by the rule fields of this record, so it is emptied
                // before each use to keep out an earlier app's values.
                app->clear();
                const AppData* appData = mRuleSlotApps[n - 1];
                // A slot without an app, or with one not yet numbered, gives no output.
                if (appData && appData->appNumber != 0) {
                    app->setUint("AppNumber", appData->appNumber);
                    // The format sets the decimals of the stored value: 123 with format 10 becomes
                    // "12.3", and 1234 with format 100 becomes "12.34". An unknown format is
                    // logged, but its value is still kept as an integer.
                    switch (appData->format) {
                        case 1:
                        case 254:
                        case 255:
                            app->setInt("Value", clampToInteger<std::int32_t>(value));
                            break;
                        case 10:
                            app->setString("Value", Util::Format("%.1f", value / 10));
                            break;
                        case 100:
                            app->setString("Value", Util::Format("%.2f", value / 100));
                            break;
                        default:
                            ____debugOut(
                                LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                "[%s] PMemExerciseParser::%s: ruleid %d unknown scaler: %d", device,
                                function, static_cast<int>(appData->ruleId), appData->format);
                            app->setInt("Value", clampToInteger<std::int32_t>(value));
                    }
                    sample->setContainer("AppsData.AppData", app);
                }
                // Reached with or without an app, so a field with a valid slot is not written
                // under its own name.
                continue;
            }
        }

        // A missing precision reads as -1 and therefore gives a number. Outside timeline mode, a
        // precision of 1 or more gives text with that many decimals.
        if (mTimelineMode || precision < 1) {
            sample->setDouble(name, value);
            if (name == "Time") {
                hasTime = true;
                time = value;
            }
        } else {
            const std::string text = fixed(value, precision);
            sample->setString(name, text);
            if (name == "Time") {
                hasTime = true;
                // Read back from the rounded text, so that the time base of later events matches
                // the `Time` stored in the sample.
                time = std::strtod(text.c_str(), nullptr);
            }
        }
    }
    sample->setString("SampleType", "periodic");

    const double previous = mLastPeriodicTime;
    // A time below the previous one is taken as a wrapped counter. After 131100, which is one wrap
    // plus 28, a raw 40 is not below 28 and becomes 131112. A raw 5 is below 28, so a second wrap
    // is counted and it becomes 262149.
    if (previous > time) {
        std::uint32_t wraps = clampToInteger<std::uint32_t>(previous / kPeriodicTimeWrap);
        if (time < previous - wraps * kPeriodicTimeWrap) {
            // At the largest value one more step would go back to 0 and lose the wraps counted so
            // far.
            if (wraps < UINT32_MAX) ++wraps;
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: New periodic timestamp overflow (%d.) "
                         "detected at %f -> %f",
                         device, function, static_cast<int>(wraps), previous, time);
        }
        const double fixedTime = wraps * kPeriodicTimeWrap + time;
        // Stores `Time` again as a number, even where the loop above had written it as text.
        sample->setDouble("Time", fixedTime);
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: Fixed periodic timestamp overflow from %f to "
                     "%f, %d overflows so far",
                     device, function, time, fixedTime, static_cast<int>(wraps));
        mPeriodicTimeWrapped = true;
        hasTime = true;
        time = fixedTime;
    }
    // Holds the unwrapped time, which both the next wrap check and the time base of episodic
    // records need.
    mLastPeriodicTime = hasTime ? time : 0;
    // `Time` is already in the sample, so this goes straight to the appending overload, which adds
    // no `UTC`.
    newSample(sample, payload, length);
}

void PMemExerciseParser::processEpisodic(const std::uint8_t* payload, unsigned length) {
    if (length == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[%s] PMemExerciseParser::%s: size == 0",
                     mDeviceName.c_str(), "processEpisodic");
        return;
    }
    // Five bytes are the least an episodic record needs: a 32-bit time in milliseconds and the id.
    // A record of exactly five passes with no data left, and it is then up to the handler to check
    // the length.
    if (length < 5) return;
    const std::uint32_t time = u32At(payload);
    const std::uint8_t id = payload[4];
    const std::uint8_t* data = payload + 5;
    const unsigned dataLength = length - 5;
    switch (id) {
        // These ids are accepted without adding a sample, whereas an id not listed here is logged
        // as an error.
        case 1:
        case 3:
        case 4:
        case 5:
        case 7:
        case 18:
        case 27:
            break;
        case RawGpsData:
            // Timeline mode passes over three kinds of records: raw GPS, rules and app data.
            if (!mTimelineMode) processEpisodicRawGpsData(time, data, dataLength);
            break;
        case IBI:
            processEpisodicIBI(data, dataLength);
            break;
        case DistanceSource:
            processEpisodicDistanceSource(time, data, dataLength);
            break;
        case LapMark:
            processEpisodicLapMark(time, data, dataLength);
            break;
        case GPS:
            processEpisodicGPS(data, dataLength);
            break;
        case GPSTestData:
            processEpisodicGPSTestData(time, data, dataLength);
            break;
        case GPSTimeReference:
            processEpisodicGPSTimeReference(data, dataLength);
            break;
        case AltitudeSource:
            processEpisodicAltitudeSource(time, data, dataLength);
            break;
        case GPSDebugData:
            processEpisodicGPSDebugData(time, data, dataLength);
            break;
        case GpsData15:
        case GpsData16:
        case GpsData17:
            // One handler serves three ids, so it is given the id to tell them apart.
            processEpisodicGpsData(static_cast<EpisodicDataId>(id), time, data, dataLength);
            break;
        case Rule:
            if (!mTimelineMode) processEpisodicRule(time, data, dataLength);
            break;
        case SwimmingTurn:
            processSwimmingTurn(time, data, dataLength);
            break;
        case SwimmingStroke:
            processSwimmingStroke(time, data, dataLength);
            break;
        case MultiSportActChange:
            processMultiSportActChange(time, data, dataLength);
            break;
        case AppData25:
            if (!mTimelineMode) processEpisodicAppData(time, data, dataLength);
            break;
        case CadenceSource:
            processEpisodicCadenceSource(time, data, dataLength);
            break;
        case FwVersion:
            processEpisodicFwVersion(data, dataLength);
            break;
        case SwimmingStroke2:
            processSwimmingStroke2(time, data, dataLength);
            break;
        case AppRuleIntervalMark:
            processEpisodicAppRuleIntervalMark(time, data, dataLength);
            break;
        case PerformanceSportMark:
            processEpisodicPerformanceSportMark(time, data, dataLength);
            break;
        case ShotMark:
            processEpisodicShotMark(time, data, dataLength);
            break;
        case CatchMark:
            processEpisodicCatchMark(time, data, dataLength);
            break;
        default:
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: Unknown or invalid episodic data id: %d",
                         mDeviceName.c_str(), "processEpisodic", id);
    }
}

void PMemExerciseParser::processEpisodicGPSTimeReference(const std::uint8_t* data,
                                                         unsigned length) {
    const char* function = "processEpisodicGPSTimeReference";
    // Two stamps of seven bytes each: a 16-bit year, then month, day, hour, minute and second. The
    // local start begins at byte 0 and the UTC time at byte 7. The record sets state and adds no
    // sample.
    if (!hasDataSize(function, length, 14)) return;
    const Date startDate{u16At(data), data[2], data[3]};
    const TimeHMS startTime{data[4], data[5], data[6]};
    const Date utcDate{u16At(data + 7), data[9], data[10]};
    const TimeHMS utcTime{data[11], data[12], data[13]};
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "[%s] PMemExerciseParser::%s: received GPS time reference for fix offsets: "
                 "%04d-%02d-%02d %02d:%02d:%02d",
                 mDeviceName.c_str(), function, startDate.year, startDate.month, startDate.day,
                 startTime.hour, startTime.minute, startTime.second);
    try {
        mGpsStartTime = Util::DeviceTimeToTime(startDate, startTime);
        mGpsReferenceUtcTime = Util::DeviceTimeToTime(utcDate, utcTime);
        // Raised after both conversions, because either can throw on an impossible date.
        mHasGpsTimeReference = true;
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: invalid gpsStartTime in log: "
                     "%04d-%02d-%02d %02d:%02d:%02d (%s)",
                     mDeviceName.c_str(), function, startDate.year, startDate.month, startDate.day,
                     startTime.hour, startTime.minute, startTime.second, e.what());
    }
}

// Both other overloads end here, so a subclass that overrides this one sees their samples as well.
// The record bytes are not used in this version.
void PMemExerciseParser::newSample(const std::shared_ptr<Vellum::LogContainer>& sample,
                                   const std::uint8_t*, unsigned) {
    // The array is made with the first sample and must be of the log's own kind.
    if (!mLog->hasProperty("Samples")) {
        if (mLog->getContainerType() == Vellum::LogContainer::JSON)
            mLog->setArray("Samples", std::make_shared<Vellum::LogArrayJsonImpl>());
        else
            mLog->setArray("Samples", std::make_shared<Vellum::LogArrayPtreeImpl>());
    }
    mLog->getArray("Samples")->push_back(sample.get(), "Sample");
    // The index goes by position in the array, so while it is valid it has to grow with each
    // append. When it is not valid, nothing is added, since it will be rebuilt from the array.
    if (mSampleIndex.valid) indexSample(*sample);
    // One unreadable sample is enough to turn None into Some. Unknown stays as it is, because this
    // sample says nothing about the earlier ones.
    if (mUnreadable == Unreadable::None && !correctable(*sample)) mUnreadable = Unreadable::Some;
}

void PMemExerciseParser::newSample(unsigned timeMs,
                                   const std::shared_ptr<Vellum::LogContainer>& sample,
                                   const std::uint8_t* data, unsigned length) {
    // Dividing by 1000.0 makes the argument a double and so picks the overload below; an unsigned
    // value would call this one again. With a last periodic time of 10, 2500 ms gives 12.5 s.
    newSample(timeMs / 1000.0 + mLastPeriodicTime, sample, data, length);
}

void PMemExerciseParser::newSample(double time, const std::shared_ptr<Vellum::LogContainer>& sample,
                                   const std::uint8_t* data, unsigned length) {
    sample->setDouble("Time", time);
    std::string utc;
    // Without a UTC reference, or with a time the calendar cannot hold, the sample is still
    // logged, but has no `UTC`.
    if (utcText(time, utc)) sample->setString("UTC", utc);
    newSample(sample, data, length);
}

// Reads latitude and then longitude as two 32-bit integers. No length is passed, so the caller
// must make sure that `payload` holds eight bytes. Both coordinates are written at the very end,
// so a failure in either one leaves the sample without a location.
void PMemExerciseParser::parseEpisodicLocation(
    const ptree* sampleDefinition, const void* payload,
    const std::shared_ptr<Vellum::LogContainer>& sample) {
    const char* function = "parseEpisodicLocation";
    const char* device = mDeviceName.c_str();
    if (!sampleDefinition) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: pTreeDescriptor is NULL", device, function);
        return;
    }
    const std::string name = sampleDefinition->get<std::string>("name", "");
    const auto missing = [&](const char* what) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: did not get %s for %s", device, function, what,
                     name.c_str());
    };
    const auto location = sampleDefinition->get_child_optional("location");
    if (!location) return missing("location");
    const auto latitude = location->get_child_optional("latitude");
    if (!latitude) return missing("latitude");
    const auto longitude = location->get_child_optional("longitude");
    if (!longitude) return missing("longitude");
    const auto latitudeValue = latitude->get_child_optional("value");
    if (!latitudeValue) return missing("latitude value");
    const auto longitudeValue = longitude->get_child_optional("value");
    if (!longitudeValue) return missing("longitude value");

    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    double coordinates[2];
    const char* labels[2] = {"latitude", "longitude"};
    const ptree* definitions[2] = {&*latitude, &*longitude};
    for (int i = 0; i < 2; ++i) {
        const std::int32_t integer = static_cast<std::int32_t>(u32At(bytes + 4 * i));
        const std::string type = definitions[i]->get<std::string>("type", "");
        const unsigned size = typeSize(type);
        if (size != 0 && size != 4) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "PMem: Data type %s has invalid type/size (%s (%lu), size should be %lu)",
                         labels[i], type.c_str(), static_cast<unsigned long>(size), 4ul);
            return;
        }
        double value = size == 4 ? static_cast<double>(integer) : 0.0;
        const ptree& valueDefinition = definitions[i]->get_child("value");
        const auto ignoreIf = valueDefinition.get_optional<double>("ignoreif");
        // Compared with the stored integer before scaling. One ignored coordinate drops the pair.
        if (ignoreIf && *ignoreIf == static_cast<double>(integer)) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "PMem: Data type %s has ignore value (%u)", labels[i],
                         static_cast<unsigned>(integer));
            return;
        }
        // Scaling gives radians, and the limits below are checked in that unit. With a scale of
        // 1e-8 a stored 100000000 becomes 1.0, which is written as about 57.2958 degrees.
        if (const auto scale = valueDefinition.get_optional<double>("scale")) value *= *scale;
        const auto min = valueDefinition.get_optional<double>("limit.min");
        if (min && value < *min) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: value %s is outside unit type min limit "
                         "(actual: %f, limit: %f)",
                         device, function, labels[i], value, *min);
            return;
        }
        const auto max = valueDefinition.get_optional<double>("limit.max");
        if (max && value > *max) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] PMemExerciseParser::%s: value %s is outside unit type max limit "
                         "(actual: %f, limit: %f)",
                         device, function, labels[i], value, *max);
            return;
        }
        coordinates[i] = value;
    }
    // Both values must be defined in degrees; with another unit nothing is written and nothing is
    // logged.
    if (latitudeValue->get<std::string>("unit", "") != "degrees" ||
        longitudeValue->get<std::string>("unit", "") != "degrees")
        return;
    sample->setDouble("Location.Latitude",
                      Unit::Convert(Unit::Radian, Unit::Degree, coordinates[0]));
    sample->setDouble("Location.Longitude",
                      Unit::Convert(Unit::Radian, Unit::Degree, coordinates[1]));
}

std::shared_ptr<Vellum::LogContainer> PMemExerciseParser::getHeaderBlock() {
    // Checked first, so that a missing header comes back as null and getContainer is not asked for
    // it.
    if (!mLog->hasProperty("header")) return nullptr;
    return mLog->getContainer("header");
}

}  // namespace Logging
