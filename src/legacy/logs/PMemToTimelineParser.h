#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "legacy/logs/PMemExerciseParser.h"
#include "platform/json/Value.h"

namespace Vellum {
class LogContainerJsonImpl;
}

namespace Logging {

class PMemBinarySampleToTimelineParser;

// Writes one exercise of a watch as timeline JSON: its samples in time order with start and
// stop events, the R-R data, and a summary of windows and the header. Samples are buffered
// small: one whose record is known keeps only the record and the decoder state it needs, and
// is decoded again when its JSON is wanted. A parser serves one exercise on one thread.
class PMemToTimelineParser : public PMemExerciseParser {
public:
    enum SampleFlags : std::uint16_t {
        kPeriodic = 0x0001,
        kTimeValid = 0x0002,
        kGpsTimeOffset = 0x0004,
        kPause = 0x0008,
        kStoppingPause = 0x0010,  // pause type 2 or 30
        kResumingPause = 0x0020,  // pause type 31
        kManualLap = 0x0040,
        kActivity = 0x0080,
        kSwimming = 0x0100,
        kAltitude = 0x0200,  // Altitude or SeaLevelPressure
        kTemperature = 0x0400,
        kGpsSmall = 0x0800,
        kGpsTiny = 0x1000,
        // Removed by a later swimming record; left out when the buffer is finalized.
        kDropped = 0x2000,
    };

    struct SampleData {
        std::uint16_t flags = 0;
        // Whether the decoder knew its UTC reference when the sample was stored: event times
        // in UTC depend on it when the record is decoded again.
        bool utcReference = false;
        double time = 0;  // seconds from the log start, when kTimeValid
        double timeBase = 0;
        double temperature = 0;
        std::size_t index = 0;  // descriptor set (kPeriodic) or GPS snapshot (kGpsSmall/Tiny)
        std::uint64_t serial = 0;  // order of intake, for finding a swimming event again
        sjson::Value json;      // null while `raw` holds the record
        std::vector<std::uint8_t> raw;
    };

    struct MinMaxFieldSet {
        std::string field;
        std::string valueKey;
        std::string timeKey;
        sjson::Value value;
        double time = 0;
    };

    // A correction moves every point recorded before it: a point's offset is the sum of its
    // own and every later one, that is the running total less what came before the point.
    struct CumulativeAltitudeCorrectionOffset {
        double time = 0;
        std::int16_t altitudeBefore = 0;
        std::int32_t pressureBefore = 0;  // pascal
    };

    // The memory image that findMove searches: the logger header and its region.
    static constexpr std::uint32_t kImageSize = 3750000;
    static constexpr std::uint32_t kHeaderAddress = 1000000;
    static constexpr std::uint32_t kRegionSize = kImageSize - kHeaderAddress;

    PMemToTimelineParser(std::ostream& stream, std::ostream* summaryStream,
                         const boost::property_tree::ptree& logDefinition,
                         const std::string& serial, const std::string& name,
                         const std::string& hwVersion, const std::string& swVersion);
    ~PMemToTimelineParser() override;

    // One stored slice. False when it is too short or its records do not end cleanly; what
    // was decoded is written all the same (nothing for a slice of 3 bytes or fewer).
    static bool parseSlice(std::ostream& stream, std::ostream* summaryStream,
                           const std::vector<std::uint8_t>& slice,
                           const boost::property_tree::ptree& logDefinition,
                           const std::string& serial, const std::string& name,
                           const std::string& hwVersion, const std::string& swVersion);
    // The exercise whose header DateTime is `dateTime` in a memory image of `imageSize` bytes;
    // false when the image is short or bad or holds no such exercise. Installs the thread's
    // device memory while it runs.
    static bool findMove(std::ostream& stream, std::ostream* summaryStream,
                         const std::string& dateTime, const std::uint8_t* image,
                         std::size_t imageSize, const boost::property_tree::ptree& logDefinition,
                         const std::string& serial, const std::string& name,
                         const std::string& hwVersion, const std::string& swVersion);

    // Post-processes the buffer and writes the document.
    bool finalize() override;
    void output(const boost::posix_time::ptime& start);
    std::string timeStringForTimeline(const boost::posix_time::ptime& start, double seconds) const;

    // Intake of decoded samples.
    using PMemExerciseParser::newSample;
    void newSample(const std::shared_ptr<Vellum::LogContainer>& sample, const std::uint8_t* data,
                   unsigned length) override;
    void newSample(double time, const std::shared_ptr<Vellum::LogContainer>& sample,
                   const std::uint8_t* data, unsigned length) override;
    void deletePreviousSwimEventAtDistance(const std::string& eventType, double distance,
                                           const std::string& style) override;
    void altitudeCorrection(double timeMs, std::int16_t altitudeOffset,
                            std::int16_t pressureOffset) override;

    // The sample buffer.
    void storeSample(SampleData& data, const std::shared_ptr<Vellum::LogContainer>& sample,
                     const std::uint8_t* bytes, unsigned length);
    void storeSample(double time, Vellum::LogContainerJsonImpl& sample);
    // Before the first sample of a later time; the buffer must be sorted.
    void insertSample(double time, Vellum::LogContainerJsonImpl& sample);
    void processSample(SampleData& data, Vellum::LogContainerJsonImpl& sample);
    std::size_t storeDescriptors(const DescriptorSet& descriptors);
    // The sample's JSON; null when it has none. The first form decodes with a decoder of its
    // own, the second with the one given.
    sjson::Value getJson(const SampleData& data) const;
    sjson::Value getJson(PMemBinarySampleToTimelineParser& decoder, const SampleData& data) const;

    // Post-processing, in this order.
    void fixHeader();
    void generateRRSamples();
    void fixTimestamps();
    void sortByTime();
    boost::posix_time::ptime postProcessSamples();

    bool applyAltitudeCorrection(SampleData& data, std::size_t& position) const;
    std::vector<MinMaxFieldSet> getMinMaxFieldSets() const;
    bool injectMinMaxToSample(SampleData& data, std::vector<MinMaxFieldSet>& sets) const;
    void addMissingMinMaxSamples(std::vector<MinMaxFieldSet>& sets);
    void convertToStopEvent(SampleData& data) const;
    void addStopEvent(double time);
    boost::posix_time::ptime getUTC(const SampleData& data) const;
    boost::posix_time::ptime getStartTimeFromHeader() const;
    std::string getTimeZone() const;
    double getEndTime() const;
    void filterManualLaps(bool stoppingPauseSeen);

    std::ostream& mStream;
    std::ostream* mpSummaryStream;
    std::string mSerial;
    std::string mName;
    std::string mHwVersion;
    std::string mSwVersion;
    std::string mTimeZone;
    std::deque<SampleData> mSamples;
    // Kept in place: a decoder reads a set where it lies.
    std::deque<DescriptorSet> mDescriptorSets;
    std::deque<FieldEnds> mDescriptorSetEnds;
    // The set of the latest descriptor block, known once for all its periodic records.
    std::uint64_t mStoredDescriptorBlocks = UINT64_MAX;
    std::size_t mStoredDescriptorSet = 0;
    std::unordered_map<std::string, std::size_t> mDescriptorSetIndex;
    std::vector<PMEM::GpsPrimaryData> mGpsSnapshots;
    std::vector<CumulativeAltitudeCorrectionOffset> mAltitudeCorrections;
    // Sums of every correction, wrapping as the offsets do.
    std::int16_t mAltitudeOffsetTotal = 0;
    std::int32_t mPressureOffsetTotal = 0;
    // Records decoded again so far, for measuring.
    mutable std::size_t mRedecodes = 0;

private:
    // A swimming event a later record may take back: the newest of its kind is found without
    // walking over the samples above it.
    struct SwimCandidate {
        std::uint64_t serial;
        double distance;
    };
    void keepSample(SampleData&& data);
    void indexSwimSample(const SampleData& data, const sjson::Value& json);
    void dropSample(std::size_t position);
    // The sample's position in the buffer; the end when it was removed.
    std::size_t positionOf(std::uint64_t serial) const;

    std::uint64_t mNextSerial = 1;
    std::size_t mDroppedSamples = 0;
    // The two newest activity changes: the search never crosses one below the newest sample.
    std::uint64_t mLastActivity = 0;
    std::uint64_t mPreviousActivity = 0;
    std::map<std::string, std::vector<SwimCandidate>> mSwimByType;
    std::map<std::pair<std::string, std::string>, std::vector<SwimCandidate>> mSwimByTypeStyle;

    // The sample's record decoded again with the decoder state it was stored with.
    sjson::Value rebuild(PMemBinarySampleToTimelineParser& decoder, const SampleData& data) const;
    // Stores a changed JSON in place of the sample's record.
    static void keepJson(SampleData& data, sjson::Value json);
};

}  // namespace Logging
