// Writing a post-processed exercise as timeline JSON, and the entry points: one stored slice,
// one exercise of a memory image.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <ostream>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemBinarySampleToTimelineParser.h"
#include "legacy/logs/PMemDumpLogger.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/logs/PMemSummaryRules.h"
#include "legacy/logs/PMemToTimelineParser.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/timeline/TimelineSampleValidator.h"
#include "legacy/model/windows/WindowManager.h"
#include "platform/json/JsonText.h"

namespace Logging {

namespace {

using boost::posix_time::ptime;
using Type = sjson::Value::Type;

constexpr std::size_t kMaximumReportedErrors = 50;

// A timeline sample around `json`; `inner` is set to the JSON's place in it.
sjson::Value timelineSample(sjson::Value json, const std::string& source, std::string time,
                            sjson::Value*& inner) {
    // JSON with an R-R member becomes the whole "kelvor/kfl" value; anything else is wrapped in a
    // "Sample" member first.
    const bool rr = json.type() == Type::Object && json.getObject().count("R-R") != 0;
    sjson::Value kfl;
    if (rr)
        kfl = std::move(json);
    else
        kfl = sjson::Object{{"Sample", std::move(json)}};
    sjson::Value sample =
        sjson::Object{{"Attributes", sjson::Object{{"kelvor/kfl", std::move(kfl)}}},
                      {"Source", sjson::Value(source)},
                      {"TimeISO8601", sjson::Value(std::move(time))}};
    // The place is looked up in the assembled sample because `json` and `kfl` have been moved from
    // or copied by then.
    sjson::Value& at = sample.getObject()["Attributes"].getObject()["kelvor/kfl"];
    inner = rr ? &at : &at.getObject()["Sample"];
    return sample;
}

// The caller's buffer is reused from sample to sample, which spares a new string for each one.
void writeJson(std::ostream& out, const sjson::Value& value, std::string& text) {
    text.clear();
    sjson::write(value, text);
    out << text;
}

// Hands one sample to the window manager; its errors are logged and the output goes on.
void feedWindows(Vellum::WindowManager& windows, sjson::Value& json, double time) {
    if (json.type() != Type::Object) json.setEmptyObject();
    // The container works on `json` through a pointer, so the Time set next ends up in the
    // caller's value.
    auto sample = std::make_shared<Vellum::LogContainerJsonImpl>(&json, false);
    sample->setDouble("Time", time);
    try {
        if (sample->hasProperty("Events"))
            windows.processNewEvent(sample);
        else
            windows.processNewSample(sample);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemToTimelineParser::output: WindowManager error: %s", e.what());
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemToTimelineParser::output: WindowManager error.");
    }
}

}  // namespace

// Text of the log time `seconds` after the start, with milliseconds and the time zone. Fractions
// of a millisecond are cut off: 1.2345 s adds 1234 ms.
std::string PMemToTimelineParser::timeStringForTimeline(const ptime& start, double seconds) const {
    // Not-a-date-time when there is no start or the calendar cannot hold the time.
    const ptime time = summary::plusMilliseconds(start, seconds * 1000);
    std::string text = Util::TimeToString(time, true);
    // Text without a fraction gets one, so a time ending in 12:30:05 is written as 12:30:05.000
    // followed by the zone.
    if (text.find('.') == std::string::npos) text += ".000";
    return text + mTimeZone;
}

// Writes the buffered samples, then the summary made of the time windows and the header. Without a
// summary stream all of it forms one document with the members Data, R-R and Summary, each present
// only if it has content; with one, samples and summary are separate documents, each with a
// Samples array. Samples are fed to the windows in buffer order while they are written, so the
// buffer must be in its final order.
void PMemToTimelineParser::output(const ptime& start) {
    Vellum::WindowManager windows;
    windows.setStartTime(start, mTimeZone);
    // One decoder serves all samples; getJson sets the state each record needs before decoding it.
    PMemBinarySampleToTimelineParser decoder(getSchema());
    Vellum::TimelineSampleValidator validator;
    const std::string source = "kelvor-" + mSerial;
    std::string text;
    // Whether the single-stream document has been opened.
    bool opened = false;

    if (!mSamples.empty() && mStream.good()) {
        if (!mpSummaryStream) mStream << "{\"Data\":";
        mStream << "{\"Samples\":[";
        opened = true;
        bool first = true;
        for (const SampleData& data : mSamples) {
            if (!first) mStream << ',';
            first = false;
            sjson::Value json = getJson(decoder, data);
            // A record that yields nothing writes as an empty object.
            if (json.isNull()) json.setEmptyObject();
            sjson::Value* inner = nullptr;
            const sjson::Value sample = timelineSample(
                std::move(json), source, timeStringForTimeline(start, data.time), inner);
            // Written and validated before feedWindows, which adds a Time member to the JSON that
            // `inner` points to.
            writeJson(mStream, sample, text);
            validator.validate(sample);
            feedWindows(windows, *inner, data.time);
        }
        mStream << "]}";
        // The intervals go out only in the single document, as one string separated by spaces: 800
        // and 810 become "800 810".
        if (!mpSummaryStream && !mIbiValues.empty()) {
            mStream << ",\"R-R\":{\"Data\":\"";
            for (std::size_t i = 0; i < mIbiValues.size(); ++i)
                mStream << (i ? " " : "") << static_cast<unsigned>(mIbiValues[i]);
            mStream << "\"}";
        }
    } else if (mpSummaryStream && mStream.good()) {
        // Every stream the caller hands on gets a document.
        mStream << "{\"Samples\":[]}";
    }

    // The summary goes to its own stream if there is one, otherwise it continues the document
    // begun above.
    std::ostream& target = mpSummaryStream ? *mpSummaryStream : mStream;
    if (mLog->hasProperty("header") && target.good()) {
        if (!mpSummaryStream) {
            mStream << (opened ? "," : "{") << "\"Summary\":";
            opened = true;
        }
        const double end = getEndTime();
        auto header = mLog->getContainer("header");
        sjson::Array summary;
        try {
            // The windows can be closed only now that every sample has been fed to them, and
            // closing comes before they are read.
            windows.finalize(end, header);
            auto windowSamples = windows.getWindows(Vellum::LogContainer::JSON, mSerial);
            // A null or non-JSON result simply adds no windows. A failure in this block is logged
            // and the header below is still written, together with windows already collected.
            if (auto* array = dynamic_cast<Vellum::LogArrayJsonImpl*>(windowSamples.get())) {
                for (const sjson::Value& window : *array->mpArray) {
                    validator.validate(window);
                    summary.push_back(window);
                }
            }
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "PMemToTimelineParser::output: WindowManager error: %s", e.what());
        } catch (...) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "PMemToTimelineParser::output: WindowManager error.");
        }
        // The header follows the windows as the last summary sample and carries the end time of
        // the exercise. A header that is not JSON-backed is written as an empty object.
        const auto* headerJson = dynamic_cast<Vellum::LogContainerJsonImpl*>(header.get());
        sjson::Value headerSample = sjson::Object{
            {"Attributes",
             sjson::Object{
                 {"kelvor/kfl",
                  sjson::Object{{"Header", headerJson ? *headerJson->mpValue
                                                      : sjson::Value(sjson::Object{})}}}}},
            {"Source", sjson::Value(source)},
            {"TimeISO8601", sjson::Value(timeStringForTimeline(start, end))}};
        // Checked here because the next line moves the sample into the array.
        validator.validate(headerSample);
        summary.push_back(std::move(headerSample));
        writeJson(target, sjson::Object{{"Samples", sjson::Value(std::move(summary))}}, text);
    } else if (mpSummaryStream && mpSummaryStream->good()) {
        *mpSummaryStream << "{\"Samples\":[]}";
    }

    // Closes the single document, or writes an empty one when neither samples nor a header opened
    // it.
    if (!mpSummaryStream && mStream.good()) mStream << (opened ? "}" : "{}");

    // By now the output has been written, so a failed validation only reaches the log.
    if (!validator.result(kMaximumReportedErrors))
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemToTimelineParser: Validation failed");
}

// Finishes the buffer and writes it out, to be called once after the last record. Removal by
// serial relies on the buffer being in arrival order, which sorting by time can change, so no
// take-back may follow.
bool PMemToTimelineParser::finalize() {
    if (mDroppedSamples != 0) {
        // Samples that dropSample only marked have lost their JSON and record; left in, they would
        // be written as empty objects.
        mSamples.erase(std::remove_if(mSamples.begin(), mSamples.end(),
                                      [](const SampleData& data) { return data.flags & kDropped; }),
                       mSamples.end());
        mDroppedSamples = 0;
    }
    fixHeader();
    generateRRSamples();
    fixTimestamps();
    sortByTime();
    // postProcessSamples returns the start time from which output derives each sample's timestamp.
    output(postProcessSamples());
    return true;
}

// Parses one slice made of records, each a two-byte length followed by that many bytes. A zero
// length ends the slice normally. A truncated record makes the result false, yet the records
// before it are still parsed and written.
bool PMemToTimelineParser::parseSlice(std::ostream& stream, std::ostream* summaryStream,
                                      const std::vector<std::uint8_t>& slice,
                                      const boost::property_tree::ptree& logDefinition,
                                      const std::string& serial, const std::string& name,
                                      const std::string& hwVersion, const std::string& swVersion) {
    // The header test below reads four bytes, so anything shorter is refused before a parser is
    // created or output written.
    if (slice.size() <= 3) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemToTimelineParser::parseSlice: Invalid binary");
        return false;
    }
    PMemToTimelineParser parser(stream, summaryStream, logDefinition, serial, name, hwVersion,
                                swVersion);
    const std::uint8_t* bytes = slice.data();
    const std::size_t size = slice.size();
    // A slice read with its header starts with it; a bare one with four bytes of its own.
    const bool sliceHeader = std::memcmp(bytes, "PMEM", 4) == 0 ||
                             (bytes[0] == 'P' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 0);
    // Records start after the 12-byte slice header, or after the four leading bytes of a bare
    // slice.
    std::size_t offset = sliceHeader ? 12 : 4;
    bool result = true;
    while (offset < size) {
        // One leftover byte cannot hold a length, so the slice counts as truncated.
        if (size - offset < 2) {
            result = false;
            break;
        }
        const std::size_t length = u16At(bytes + offset);
        if (length == 0) break;
        // Compared by subtraction, which cannot wrap because at least two bytes remain. In a
        // 20-byte slice with the offset at 12, a record may hold at most 20 - 12 - 2 = 6 bytes.
        if (length > size - offset - 2) {
            result = false;
            break;
        }
        parser.processDataBuffer(bytes + offset + 2, static_cast<unsigned>(length));
        offset += 2 + length;
    }
    // Runs for a truncated slice too, so the caller can have output along with a false result.
    parser.finalize();
    return result;
}

// Searches the slices of a memory image for the exercise whose header DateTime equals `dateTime`
// as text. Each slice is parsed only until its header can be compared, and just the matching one
// is read on and finalized. Since output happens in finalize, slices that do not match write
// nothing to the streams. False means that the image is invalid or holds no match.
bool PMemToTimelineParser::findMove(std::ostream& stream, std::ostream* summaryStream,
                                    const std::string& dateTime, const std::uint8_t* image,
                                    std::size_t imageSize,
                                    const boost::property_tree::ptree& logDefinition,
                                    const std::string& serial, const std::string& name,
                                    const std::string& hwVersion, const std::string& swVersion) {
    // Only the image's own bytes are read: a shorter image has no logger region.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(imageSize, kImageSize));
    PMemDumpLogger dump(image, kHeaderAddress, size, kRegionSize);
    if (dump.result != PMEM_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemToTimelineParser::findMove: Invalid PMem dump, checksum failed");
        return false;
    }
    PMemLogger& logger = dump.logger;
    // A logger still open is only reported; the search goes on with what it holds.
    if (PMemLogger_IsOpen(&logger))
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemToTimelineParser::findMove: Logger was not stopped and it may contain "
                     "corrupt data");
    if (PMemLogger_Count(&logger) == 0) return false;
    PMemSliceIterator slices{};
    if (PMemLogger_Back(&logger, &slices) != PMEM_OK) return false;

    // Shared by all slices and only ever grown, so its size can exceed the record; the length
    // handed on is always data.size.
    std::vector<std::uint8_t> record;
    while (true) {
        // A parser gathers state and samples from its slice, so each slice needs a new one.
        PMemToTimelineParser parser(stream, summaryStream, logDefinition, serial, name, hwVersion,
                                    swVersion);
        bool compared = false;
        bool matches = false;
        PMemDataIterator data{};
        PMemSliceIterator_Begin(&slices, &data);
        while (data.size != 0) {
            if (record.size() < data.size) record.resize(data.size);
            const int result = PMemDataIterator_Read(&data, record.data(), data.size, 0);
            // An unreadable record is skipped and the slice goes on with the next.
            if (result != PMEM_OK) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "PMemToTimelineParser::findMove: PMemDataIterator_Read returned "
                             "ERROR #%d, data size = %d.",
                             result, static_cast<int>(data.size));
            } else {
                parser.processDataBuffer(record.data(), data.size);
                // The header may take several records to arrive; once it has been processed, the
                // date is compared a single time.
                if (!compared && parser.mHeaderProcessed) {
                    compared = true;
                    auto header = parser.getHeaderBlock();
                    if (!header || !header->hasProperty("DateTime")) {
                        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                     "PMemToTimelineParser::findMove: Missing Header.DateTime");
                        break;
                    }
                    matches = header->getString("DateTime") == dateTime;
                    // The rest of a slice with another date is left unread, and its parser is
                    // discarded with what it gathered.
                    if (!matches) break;
                }
            }
            if (PMemDataIterator_Next(&data) != PMEM_OK) break;
        }
        if (matches) {
            parser.finalize();
            return true;
        }
        // Any result but PMEM_OK, including the one for running out of slices, ends the search as
        // not found.
        const int next = PMemSliceIterator_Next(&slices);
        if (next != PMEM_OK) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "PMemToTimelineParser::findMove: PMemSliceIterator_Next returned ERROR "
                         "#%d.",
                         next);
            return false;
        }
    }
}

}  // namespace Logging
