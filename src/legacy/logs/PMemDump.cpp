// Exercises decoded from a watch's memory image (one per ring slice) or from one stored slice.
#include <cstring>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "core/common/Stream.h"
#include "legacy/logs/PMemDumpLogger.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemLogger.h"
#include "legacy/logs/PMemNumbers.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"

namespace Logging {

namespace {

using boost::property_tree::ptree;

const char* const kChecksumFailed = "Invalid PMem dump. checksum failed";

// Any kind other than JSON gives a property tree, so parseDump rejects unknown kinds before it
// gets here.
std::shared_ptr<Vellum::LogContainer> newLog(int kind) {
    if (kind == Vellum::LogContainer::JSON) return std::make_shared<Vellum::LogContainerJsonImpl>();
    return std::make_shared<Vellum::LogContainerPtreeImpl>();
}

// Hands the slice's records to the parser until `stop` says enough; `function` names the
// walker in the messages.
template <typename Stop>
void readSlice(const PMemSliceIterator& slices, PMemExerciseParser& parser,
               std::vector<std::uint8_t>& record, const char* function, Stop stop) {
    // Starts zeroed, so if Begin finds no record and sets nothing, the size stays 0 and the loop
    // does not run.
    PMemDataIterator data{};
    PMemSliceIterator_Begin(&slices, &data);
    while (data.size != 0) {
        // The buffer only grows and is shared between slices, so bytes of an earlier record may
        // follow the current one. The valid length is data.size, not record.size().
        if (record.size() < data.size) record.resize(data.size);
        const int result = PMemDataIterator_Read(&data, record.data(), data.size, 0);
        // A record that cannot be read is logged and skipped; the walk goes on with the next one.
        if (result != PMEM_OK) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "PMemExerciseParser::%s: PMemDataIterator_Read returned ERROR #%d, data "
                         "size = %d.",
                         function, result, static_cast<int>(data.size));
        } else {
            parser.processDataBuffer(record.data(), data.size);
            // Asked only after a record has been parsed, so `stop` can look at what the parser now
            // knows.
            if (stop()) return;
        }
        if (PMemDataIterator_Next(&data) != PMEM_OK) break;
    }
}

// Reads the length fields and records of a stored slice from a buffer or a stream.
class BufferSource {
public:
    explicit BufferSource(const std::uint8_t* data) : mData(data) {}
    // Does no bounds check of its own: parseSliceFrom compares with the slice length before each
    // call.
    bool read(std::size_t pos, void* destination, std::size_t n) {
        std::memcpy(destination, mData + pos, n);
        return true;
    }

private:
    const std::uint8_t* mData;
};

// Ignores the position it is given. This works because parseSliceFrom reads in order without gaps,
// so the stream must stand at the first byte of the slice when parsing starts.
class StreamSource {
public:
    explicit StreamSource(Util::Stream& stream) : mStream(stream.mStream.get()) {}
    bool read(std::size_t, void* destination, std::size_t n) {
        if (!mStream) return false;
        mStream->read(static_cast<char*>(destination), static_cast<std::streamsize>(n));
        // A stream that ends early delivers fewer bytes than asked for, and that counts as a
        // failed read.
        return static_cast<std::size_t>(mStream->gcount()) == n;
    }

private:
    // Borrowed from the Util::Stream, which has to outlive this object.
    std::ifstream* mStream;
};

// Walks a slice stored as records, each behind a 2-byte length. Returns false when the data breaks
// off inside a length or a record, but what was parsed up to there is still finalized into the
// container.
template <typename Source>
bool parseSliceFrom(Source source, const std::shared_ptr<Vellum::LogContainer>& container,
                    std::size_t length, const ptree& logDefinition, const std::string& deviceName,
                    bool wrapInDeviceLog, bool timelineMode) {
    const char* function = "parseSlice";
    // A null buffer also ends here, because its caller turns it into length 0.
    if (length == 0 || !container) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemExerciseParser::%s: Sanity check failed", deviceName.c_str(),
                     function);
        return false;
    }
    PMemExerciseParser parser(logDefinition, container, wrapInDeviceLog, timelineMode, deviceName);
    std::size_t pos = 0;
    bool result = true;
    std::vector<std::uint8_t> record;
    while (pos < length) {
        std::uint8_t field[2];
        // A single byte left over cannot hold a length. Testing this first also keeps the
        // subtraction of 2 further down from wrapping.
        if (length - pos < 2 || !source.read(pos, field, 2)) {
            result = false;
            break;
        }
        const std::size_t n = u16At(field);
        // A zero length marks the end of the records: the two bytes count as parsed, whatever
        // follows is ignored, and the result stays true.
        if (n == 0) {
            pos += 2;
            break;
        }
        // With length 10 and pos 4, four bytes remain behind the length field, so n = 5 is
        // refused. `pos` then moves to 6, as the field itself was read.
        if (n > length - pos - 2) {
            pos += 2;
            result = false;
            break;
        }
        if (record.size() < n) record.resize(n);
        if (!source.read(pos + 2, record.data(), n)) {
            pos += 2;
            result = false;
            break;
        }
        parser.processDataBuffer(record.data(), static_cast<unsigned>(n));
        // Skips the length field and the record: n = 5 at position 4 leads to 11.
        pos += 2 + n;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "[%s] PMemExerciseParser::%s: Receiced=%lu Parsed=%u bytes", deviceName.c_str(),
                 function, static_cast<unsigned long>(length), static_cast<unsigned>(pos));
    parser.finalize();
    // Records how far parsing came, so a parsedSize below binarySize shows that the end was not
    // reached. A wrapped log gets no such entry.
    if (!wrapInDeviceLog) {
        auto resume = newLog(container->getContainerType());
        resume->setUint("binarySize", static_cast<std::uint32_t>(length));
        resume->setUint("parsedSize", static_cast<std::uint32_t>(pos));
        container->setContainer("kfl.DeviceLog.parsingResume", resume);
    }
    return result;
}

}  // namespace

// Decodes each slice of the image into its own log. An unknown kind gives null, a failed logger
// setup throws, and an image without exercises gives an empty array, so callers have three
// outcomes to tell apart.
std::shared_ptr<Vellum::LogArray> PMemExerciseParser::parseDump(
    int kind, const std::uint8_t* image, std::uint32_t headerAddress, std::uint32_t imageSize,
    std::uint32_t regionSize, const ptree& logDefinition, bool wrapInDeviceLog, bool timelineMode) {
    if (kind != Vellum::LogContainer::JSON && kind != Vellum::LogContainer::PTREE) return nullptr;
    const char* function = "parseDump";
    PMemDumpLogger dump(image, headerAddress, imageSize, regionSize);
    if (dump.result != PMEM_OK) throw DeviceException(kChecksumFailed);
    // A reference into `dump`, which therefore has to live until the walk is over.
    PMemLogger& logger = dump.logger;
    // An open logger is only reported; its slices are decoded all the same.
    if (PMemLogger_IsOpen(&logger))
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemExerciseParser::%s: logger was not stopped and it may contain corrupt "
                     "data",
                     function);
    const std::uint32_t count = PMemLogger_Count(&logger);
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "PMemExerciseParser::%s: Number of exercises: %d", function,
                 static_cast<int>(count));
    std::shared_ptr<Vellum::LogArray> logs;
    if (kind == Vellum::LogContainer::JSON)
        logs = std::make_shared<Vellum::LogArrayJsonImpl>();
    else
        logs = std::make_shared<Vellum::LogArrayPtreeImpl>();
    if (count == 0) return logs;

    PMemSliceIterator slices{};
    if (PMemLogger_Back(&logger, &slices) != PMEM_OK) return logs;
    std::vector<std::uint8_t> record;
    int result = PMEM_OK;
    // PMemLogger_Back has already placed the iterator on a slice, so that slice is handled before
    // the first step to the next.
    do {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Device: ------------ New log.");
        auto container = newLog(kind);
        PMemExerciseParser parser(logDefinition, container, wrapInDeviceLog, timelineMode, "");
        // This `stop` never ends the walk, so the slice is read to its last record.
        readSlice(slices, parser, record, function, [] { return false; });
        parser.finalize();
        // The log is taken from the parser after finalize, so that it is complete when the array
        // receives it.
        logs->push_back(parser.getLog().get(), "log");
        result = PMemSliceIterator_Next(&slices);
    } while (result == PMEM_OK);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "PMemExerciseParser::%s: errPMemSliceIterator_Next returned ERROR #%d.", function,
                 result);
    return logs;
}

bool PMemExerciseParser::parseDump(ptree& out, const std::uint8_t* image,
                                   std::uint32_t headerAddress, std::uint32_t imageSize,
                                   std::uint32_t regionSize, const ptree& logDefinition) {
    // Builds the logs as a property tree array and copies each child into `out` under the key
    // "log". Since the kind is fixed to PTREE, the cast below matches the array that was created.
    // An exception for a bad image passes through to the caller.
    auto logs = parseDump(Vellum::LogContainer::PTREE, image, headerAddress, imageSize, regionSize,
                          logDefinition, false, false);
    auto* array = dynamic_cast<Vellum::LogArrayPtreeImpl*>(logs.get());
    for (const auto& child : *array->mpTree) out.add_child("log", child.second);
    return true;
}

// Finds the exercise whose header DateTime text equals `dateTime` exactly. Slices are parsed only
// until their header is known, and just the matching one is read to its end. Unlike parseDump, a
// failed logger setup gives null and not an exception.
std::shared_ptr<Vellum::LogContainer> PMemExerciseParser::findMove(
    const std::string& dateTime, const std::uint8_t* image, std::uint32_t headerAddress,
    std::uint32_t imageSize, std::uint32_t regionSize, const ptree& logDefinition) {
    const char* function = "findMove";
    PMemDumpLogger dump(image, headerAddress, imageSize, regionSize);
    if (dump.result != PMEM_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemExerciseParser::findMove: Invalid PMem dump, checksum failed");
        return nullptr;
    }
    PMemLogger& logger = dump.logger;
    if (PMemLogger_IsOpen(&logger))
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "PMemExerciseParser::findMove: Logger was not stopped and it may contain "
                     "corrupt data");
    PMemSliceIterator slices{};
    if (PMemLogger_Count(&logger) == 0 || PMemLogger_Back(&logger, &slices) != PMEM_OK)
        return nullptr;
    std::vector<std::uint8_t> record;
    int result = PMEM_OK;
    do {
        // A new container for each slice keeps the leftovers of a rejected one out of the result.
        auto container = std::make_shared<Vellum::LogContainerJsonImpl>();
        // A slice the parser or the log tree cannot take is no match: the walk goes on.
        try {
            PMemExerciseParser parser(logDefinition, container, true, true, "");
            bool compared = false;
            bool matches = false;
            readSlice(slices, parser, record, function, [&] {
                // Reading goes on while the header has not been seen, and after the one comparison
                // has been made.
                if (compared || !parser.mHeaderProcessed) return false;
                compared = true;
                auto header = parser.getHeaderBlock();
                if (!header || !header->hasProperty("DateTime")) {
                    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                 "PMemExerciseParser::findMove: Missing Header.DateTime");
                    return true;
                }
                matches = header->getString("DateTime") == dateTime;
                // Stops on a mismatch. On a match it returns false, so that the remaining records
                // of this slice are parsed too.
                return !matches;
            });
            // Stays false for a slice that ends without a header, which then counts as no match.
            if (matches) {
                parser.finalize();
                return container;
            }
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "PMemExerciseParser::%s: %s",
                         function, e.what());
        }
        result = PMemSliceIterator_Next(&slices);
    } while (result == PMEM_OK);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "PMemExerciseParser::findMove: errPMemSliceIterator_Next returned ERROR #%d.",
                 result);
    return nullptr;
}

bool PMemExerciseParser::parseSlice(const std::shared_ptr<Vellum::LogContainer>& container,
                                    const std::uint8_t* data, std::size_t length,
                                    const ptree& logDefinition, const std::string& deviceName,
                                    bool wrapInDeviceLog, bool timelineMode) {
    // A null pointer is passed on as length 0, so the check in parseSliceFrom refuses it before
    // anything is read.
    return parseSliceFrom(BufferSource(data), container, data ? length : 0, logDefinition,
                          deviceName, wrapInDeviceLog, timelineMode);
}

bool PMemExerciseParser::parseSlice(const std::shared_ptr<Vellum::LogContainer>& container,
                                    Util::Stream& stream, std::size_t length,
                                    const ptree& logDefinition, const std::string& deviceName,
                                    bool wrapInDeviceLog, bool timelineMode) {
    // Reads from where the stream stands now; `length` counts from that point.
    return parseSliceFrom(StreamSource(stream), container, length, logDefinition, deviceName,
                          wrapInDeviceLog, timelineMode);
}

}  // namespace Logging
