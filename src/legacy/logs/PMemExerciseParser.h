#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "legacy/logs/PMemParser.h"

namespace Logging {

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

    // An app (watch rule) seen in the log; the app records fill it.
    struct AppData {
        std::uint8_t appNumber = 0;  // 0 until registered
        std::uint32_t ruleId = 0;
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

    void processDataBuffer(const void* data, unsigned length) override;
    bool finalize() override;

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
    std::map<std::uint32_t, AppData> mApps;
    std::array<AppData*, 5> mRuleSlotApps{};

protected:
    void processDescriptors(const std::uint8_t* payload, unsigned length);
    void processHeader(const std::uint8_t* payload, unsigned length);
    void processPeriodic(const std::uint8_t* payload, unsigned length);
    void processEpisodic(const std::uint8_t* payload, unsigned length);
    void processEpisodicGPSTimeReference(const std::uint8_t* data, unsigned length);

    // Handlers of the remaining episodic records; decoded by later work, empty until then.
    void processEpisodicRawGpsData(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicDistanceSource(std::uint32_t time, const std::uint8_t* data,
                                       unsigned length);
    void processEpisodicLapMark(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicGPS(const std::uint8_t* data, unsigned length);
    void processEpisodicGPSTestData(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicAltitudeSource(std::uint32_t time, const std::uint8_t* data,
                                       unsigned length);
    void processEpisodicGpsData(EpisodicDataId id, std::uint32_t time, const std::uint8_t* data,
                                unsigned length);
    void processEpisodicRule(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processSwimmingTurn(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processSwimmingStroke(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processMultiSportActChange(std::uint32_t time, const std::uint8_t* data, unsigned length);
    void processEpisodicAppData(std::uint32_t time, const std::uint8_t* data, unsigned length);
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

    // A new empty container or array of the log's kind.
    std::shared_ptr<Vellum::LogContainer> newContainer() const;
};

// Make group `key` of a header consistent (min <= avg <= max); repairs are logged after
// `prefix`. The two differ only in reading and writing doubles or 32-bit integers.
void validateMinMaxDouble(const std::shared_ptr<Vellum::LogContainer>& container,
                          const std::string& key, const std::string& prefix);
void validateMinMaxInt(const std::shared_ptr<Vellum::LogContainer>& container,
                       const std::string& key, const std::string& prefix);

}  // namespace Logging
