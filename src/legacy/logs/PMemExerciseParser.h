#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "legacy/logs/PMemParser.h"

namespace Util {
class Stream;
}

namespace Vellum {
class LogArray;
}

namespace Logging {

namespace PMEM {

// The GPS navigation record as stored ("gps-base"), 82 bytes; the two delta codings are
// expanded into one of these.
using GpsPrimaryData = std::array<std::uint8_t, 82>;
// A swimming turn record, 42 bytes.
using LoggedSwimmimgTurnData = std::array<std::uint8_t, 42>;

}  // namespace PMEM

// Decodes one exercise ("move") of an NSP watch, record by record, into a log with a `header`
// and a `Samples` array. Records are the blocks of one PMEM slice: descriptors, the header,
// periodic samples and episodic events. The log definition names every field. Bad record data
// is logged and skipped, never thrown; only lookups in the log definition throw.
class PMemExerciseParser : public PMemParser {
public:
    enum EpisodicDataId : std::uint8_t {
        RawGpsData = 2,
        IBI = 6,
        DistanceSource = 8,
        LapMark = 9,
        GPS = 10,
        GPSTestData = 11,
        GPSTimeReference = 12,
        AltitudeSource = 13,
        GPSDebugData = 14,
        GpsData15 = 15,
        GpsData16 = 16,
        GpsData17 = 17,
        Rule = 19,
        SwimmingTurn = 20,
        SwimmingStroke = 21,
        MultiSportActChange = 24,
        AppData25 = 25,
        CadenceSource = 26,
        FwVersion = 28,
        SwimmingStroke2 = 29,
        AppRuleIntervalMark = 30,
        PerformanceSportMark = 31,
        ShotMark = 32,
        CatchMark = 33,
    };

    enum SwimmingTurnType { Turn = 0, StyleChange = 1 };

    // An app (watch rule) seen in the log; the rule and app records fill it.
    struct AppData {
        std::uint8_t appNumber = 0;  // 0 until registered
        std::uint32_t ruleId = 0;
        std::string name;
        std::string prefix;
        std::string postfix;
        bool displayed = false;
        bool logged = false;
        bool running = false;
        std::uint8_t format = 0;  // number format of the app's value
    };

    PMemExerciseParser(const boost::property_tree::ptree& logDefinition,
                       const std::string& deviceName);
    // With `wrapInDeviceLog` the log is a new container of the given one's kind stored in it
    // at "kfl.DeviceLog".
    PMemExerciseParser(const boost::property_tree::ptree& logDefinition,
                       std::shared_ptr<Vellum::LogContainer> container, bool wrapInDeviceLog,
                       bool timelineMode, const std::string& deviceName);
    ~PMemExerciseParser() override;

    // Every exercise of a memory image, oldest first, as `log` elements of an array of `kind`
    // (JSON 0, property tree 1; null for any other). Throws DeviceException when the image has
    // no sound logger header.
    static std::shared_ptr<Vellum::LogArray> parseDump(
        int kind, const std::uint8_t* image, std::uint32_t headerAddress, std::uint32_t imageSize,
        std::uint32_t regionSize, const boost::property_tree::ptree& logDefinition,
        bool wrapInDeviceLog, bool timelineMode);
    // The same as repeated "log" children of `out`.
    static bool parseDump(boost::property_tree::ptree& out, const std::uint8_t* image,
                          std::uint32_t headerAddress, std::uint32_t imageSize,
                          std::uint32_t regionSize,
                          const boost::property_tree::ptree& logDefinition);
    // The exercise whose header `DateTime` is `dateTime`, as a JSON container holding
    // `kfl.DeviceLog`; null when there is none or the image is bad. Never throws for the image.
    static std::shared_ptr<Vellum::LogContainer> findMove(
        const std::string& dateTime, const std::uint8_t* image, std::uint32_t headerAddress,
        std::uint32_t imageSize, std::uint32_t regionSize,
        const boost::property_tree::ptree& logDefinition);
    // One stored slice: u16 length-prefixed records, ended by a zero length or the data's end.
    // False when the data ends inside a record; the records before it are decoded.
    static bool parseSlice(const std::shared_ptr<Vellum::LogContainer>& container,
                           const std::uint8_t* data, std::size_t length,
                           const boost::property_tree::ptree& logDefinition,
                           const std::string& deviceName, bool wrapInDeviceLog, bool timelineMode);
    static bool parseSlice(const std::shared_ptr<Vellum::LogContainer>& container,
                           Util::Stream& stream, std::size_t length,
                           const boost::property_tree::ptree& logDefinition,
                           const std::string& deviceName, bool wrapInDeviceLog, bool timelineMode);

    void processDataBuffer(const void* data, unsigned length) override;
    bool finalize() override;
    // The log with every deferred correction and removal settled.
    std::shared_ptr<Vellum::LogContainer> getLog() const override;
    // Drops the manual laps the watch stored by accident at the end or at activity changes.
    void filterLog();

    virtual void deletePreviousSwimEventAtDistance(const std::string& eventType, double distance,
                                                   const std::string& style);
    virtual void altitudeCorrection(double timeMs, std::int16_t altitudeOffset,
                                    std::int16_t pressureOffset);
    // Appends the sample to the log's `Samples`.
    virtual void newSample(const std::shared_ptr<Vellum::LogContainer>& sample,
                           const std::uint8_t* data, unsigned length);
    // At `timeMs` after the latest periodic sample.
    virtual void newSample(unsigned timeMs, const std::shared_ptr<Vellum::LogContainer>& sample,
                           const std::uint8_t* data, unsigned length);
    // Sets `Time` (seconds) and, once a UTC reference is known, `UTC`.
    virtual void newSample(double time, const std::shared_ptr<Vellum::LogContainer>& sample,
                           const std::uint8_t* data, unsigned length);

    // The log's `header`, or null before a header block was decoded.
    std::shared_ptr<Vellum::LogContainer> getHeaderBlock();

    // Repairs of a decoded header, in the order the header decoding runs them.
    void convertHeaderStringsToUnicode(const std::shared_ptr<Vellum::LogContainer>& header);
    void checkHeaderLimits(const std::shared_ptr<Vellum::LogContainer>& header);
    void checkHeaderMinMaxValues(const std::shared_ptr<Vellum::LogContainer>& header);
    void normalizeHeaderPoolLength(const std::shared_ptr<Vellum::LogContainer>& header);

    // Registers the app under its rule id and numbers it; 0 when it cannot be registered.
    std::uint8_t storeAppData(AppData& app);
    AppData* getAppDataById(std::uint32_t ruleId);
    // The name the log definition gives a distance source; "Other" when it gives none.
    std::string getDistanceSourceStr(std::uint8_t sourceId) const;

    const boost::property_tree::ptree* getSampleDescriptor(
        const boost::property_tree::ptree& samples, unsigned id) const;
    const boost::property_tree::ptree* getPeriodicSampleDescriptor(unsigned id) const;
    const boost::property_tree::ptree* getEpisodicSampleDescriptor(unsigned id) const;
    void parseEpisodicLocation(const boost::property_tree::ptree* sampleDefinition,
                               const void* payload,
                               const std::shared_ptr<Vellum::LogContainer>& sample);

    // Decoding state, read by the log walkers, the drivers and the timeline parsers.
    std::vector<std::uint16_t> mIbiValues;
    double mLastPeriodicTime = 0;  // seconds; time base of episodic records
    double mUtcReferenceLogTime = 0;
    bool mHasUtcReference = false;
    boost::posix_time::ptime mUtcReference;
    boost::posix_time::ptime mLogStartTime;
    boost::posix_time::ptime mGpsStartTime;
    boost::posix_time::ptime mGpsReferenceUtcTime;
    bool mPeriodicTimeWrapped = false;
    bool mHasGpsTimeReference = false;
    bool mWrapInDeviceLog = false;
    bool mTimelineMode = false;
    std::string mDeviceName;
    bool mFirstSwimmingTurn = true;
    bool mHeaderProcessed = false;
    std::uint32_t mLogItemCount = 0;
    PMEM::GpsPrimaryData mGpsBaseRecord{};
    PMEM::GpsPrimaryData mLastGpsRecord{};
    PMEM::LoggedSwimmimgTurnData mLastSwimmingTurn{};
    // Owns the apps: the slot table points into it, and map entries never move.
    std::map<std::uint32_t, AppData> mApps;
    std::array<AppData*, 5> mRuleSlotApps{};
    // The container a wrapped log lives in: `mLog` is a view into it.
    std::shared_ptr<Vellum::LogContainer> mOuterLog;

    using DescriptorSet =
        std::vector<std::pair<PMEM::ParamDescriptor, boost::property_tree::ptree>>;
    // The fields of a descriptor set a periodic record reads: where they end, ascending, each
    // one's place in the set in that order, and the same places in the set's order. A record
    // looks only at the fields that lie inside it.
    struct FieldEnds {
        std::vector<std::uint32_t> ends;
        std::vector<std::uint32_t> places;
        std::vector<std::uint32_t> inOrder;
    };
    // Leaves out the fields of a type of no size, which never change a sample, and the repeats
    // of a field between its first and its last: a repeat writes again what the first wrote,
    // and the last one's value stays.
    static FieldEnds fieldEndsOf(const DescriptorSet& descriptors);

protected:
    // The record processDataBuffer is decoding; null outside it. Samples that keep their
    // record bytes take them from here, whatever copy of the payload a handler passes on.
    const std::uint8_t* mRecord = nullptr;
    unsigned mRecordLength = 0;

    void processDescriptors(const std::uint8_t* payload, unsigned length);
    void readDescriptors(const std::uint8_t* payload, unsigned length);
    void processHeader(const std::uint8_t* payload, unsigned length);
    void processPeriodic(const std::uint8_t* payload, unsigned length);
    void processEpisodic(const std::uint8_t* payload, unsigned length);
    void processEpisodicGPSTimeReference(const std::uint8_t* data, unsigned length);

    void processEpisodicRawGpsData(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicDistanceSource(std::uint32_t time, const std::uint8_t* data,
                                       unsigned length);
    void processEpisodicLapMark(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicGPS(const std::uint8_t* data, unsigned length);
    void processEpisodicGPSTestData(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicGPSDebugData(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicIBI(const std::uint8_t* data, unsigned length);
    void processEpisodicAltitudeSource(std::uint32_t time, const std::uint8_t* data,
                                       unsigned length);
    void processEpisodicGpsData(EpisodicDataId id, std::uint32_t time, const std::uint8_t* data,
                                unsigned length);
    void processEpisodicRule(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processSwimmingTurn(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processSwimmingStroke(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processMultiSportActChange(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicAppData(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void storeSwimmingData(SwimmingTurnType type, double time,
                           const PMEM::LoggedSwimmimgTurnData& turn);
    void processEpisodicCadenceSource(std::uint32_t time, const std::uint8_t* data,
                                      unsigned length);
    void processEpisodicFwVersion(const std::uint8_t* data, unsigned length);
    void processSwimmingStroke2(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicAppRuleIntervalMark(std::uint32_t time, const std::uint8_t* data,
                                            unsigned length);
    void processEpisodicPerformanceSportMark(std::uint32_t time, const std::uint8_t* data,
                                             unsigned length);
    void processEpisodicShotMark(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicCatchMark(std::uint32_t time, const std::uint8_t* data, unsigned length);
    // A shot or catch: the location laid out as the episodic definition of `id` says.
    void processLocationMark(const char* function, EpisodicDataId id, const char* eventKey,
                             std::uint32_t time, const std::uint8_t* data, unsigned length,
                             unsigned locationOffset);

    // A new empty container or array of the log's kind.
    std::shared_ptr<Vellum::LogContainer> newContainer() const;
    // The same for event samples, which are made only for the two known kinds: null otherwise.
    std::shared_ptr<Vellum::LogContainer> newEventContainer() const;
    std::shared_ptr<Vellum::LogArray> newEventArray() const;
    // Logs the short record of `function` and tells whether it holds `needed` bytes.
    bool hasDataSize(const char* function, unsigned length, unsigned needed) const;
    void logInvalidSize(const char* function, unsigned length) const;

    // The UTC text of log time `time` (seconds); false without a UTC reference or a time the
    // calendar cannot hold.
    bool utcText(double time, std::string& text) const;
    // An event's content gets the UTC text of the record time.
    void setEventUtc(Vellum::LogContainer& content, std::uint32_t timeMs) const;
    // The sample gets the content under `eventKey` and is logged at the record time.
    void emitEvent(const std::string& eventKey,
                   const std::shared_ptr<Vellum::LogContainer>& content,
                   const std::shared_ptr<Vellum::LogContainer>& sample, std::uint32_t timeMs,
                   const std::uint8_t* data, unsigned length);
    // The finished log's parts, in the order finalize runs them.
    bool writeApps();
    void correctLocationTimes();
    void addRrChunkSamples();
    void sortSamples();
    void stampUtc();
    void moveHeaderToDeviceLog();

    // The descriptors periodic records are read with: this parser's own, or a set a caller
    // keeps (which then outlives the records read with it).
    const DescriptorSet* mPeriodicSet = &mDescriptors;
    const FieldEnds* mPeriodicEnds = &mFieldEnds;
    FieldEnds mFieldEnds;
    // Descriptor blocks decoded so far: a caller knows from it when the set changed.
    std::uint64_t mDescriptorBlocks = 0;

private:
    // A record costs the same however long the move: an altitude record's offsets are kept
    // until the log is handed out (getLog, finalize, filterLog), and a swimming event taken
    // back stays in the array, marked, until then. Until then the array only grows, so a
    // sample's index stays its own.
    struct PendingCorrection {
        std::size_t samples;  // those before the record take its offsets
        std::int16_t altitude;
        std::int32_t pascal;
    };
    struct SwimCandidate {
        std::size_t index;
        double distance;
    };
    // What the take-back of a swimming event matches on, by sample index; rebuilt from the
    // array after the log was handed out, since its holder may have changed it.
    struct SampleIndex {
        bool valid = false;
        std::size_t size = 0;
        std::size_t removedCount = 0;
        std::vector<bool> removed;
        std::vector<std::size_t> activities;
        std::map<std::string, std::vector<SwimCandidate>> byType;
        std::map<std::pair<std::string, std::string>, std::vector<SwimCandidate>> byTypeStyle;
    };
    mutable std::vector<PendingCorrection> mPendingCorrections;
    mutable SampleIndex mSampleIndex;
    // Whether a sample holds an altitude or pressure that reads as no number: an altitude
    // record then fails at once, on that sample, as when it added its offsets right away.
    enum class Unreadable { Unknown, None, Some };
    mutable Unreadable mUnreadable = Unreadable::Unknown;
    std::vector<std::uint32_t> mFittingFields;  // scratch of processPeriodic

    void indexSample(const Vellum::LogContainer& sample);
    // Makes the index cover every sample of the array.
    void syncSampleIndex();
    // Adds the kept offsets and drops the marked samples.
    void settleSamples() const;
    // Whether the sample's altitude and pressure, where it has them, read as numbers.
    static bool correctable(const Vellum::LogContainer& sample);
};

// Make group `key` of a header consistent (min <= avg <= max); repairs are logged after
// `prefix`. The two differ only in reading and writing doubles or 32-bit integers.
void validateMinMaxDouble(const std::shared_ptr<Vellum::LogContainer>& container,
                          const std::string& key, const std::string& prefix);
void validateMinMaxInt(const std::shared_ptr<Vellum::LogContainer>& container,
                       const std::string& key, const std::string& prefix);

}  // namespace Logging
