#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/kdx/Response.h"
#include "kbem/KflParser.h"
#include "platform/json/Value.h"

namespace KDX {

// Turns the KBEM bytes of one move (data or summary) into the JSON the desktop application
// receives, correcting altitudes by the calibrations recorded in the move. One decoder serves
// one decode: load descriptors, then call decodeData or decodeSummary once.
//
// With an output stream a successful decode writes the JSON into it and answers 200 with an
// empty body; without one it answers 200 with the JSON as body. Nothing is written to the
// stream unless the decode succeeded.
class LogbookDecoder {
public:
    using Time = boost::posix_time::ptime;

    struct SampleData {
        Time time;
        std::size_t source = 0;  // index into the sources, never wrapped
        std::string sampleText;  // the sample's KFL object as compact JSON
        std::string timeText;    // "TimeISO8601" as delivered
        bool hasAltitude = false;
    };

    struct OffsetData {
        Time time;
        int32_t altitudeOffset = 0;
        int32_t pressureOffset = 0;
    };

    LogbookDecoder() = default;
    LogbookDecoder(const LogbookDecoder&) = delete;
    LogbookDecoder& operator=(const LogbookDecoder&) = delete;

    // Replaces the codec's descriptors; false when the codec refuses the bytes.
    bool setDescriptors(const std::vector<uint8_t>& descriptors);

    // Move data: sample by sample when the message is a timeline, else (or when that fails)
    // the whole message at once.
    Response decodeData(const std::vector<uint8_t>& data, std::ostream* out = nullptr);
    Response decodeSummary(const std::vector<uint8_t>& data, std::ostream* out = nullptr);
    Response decodeAllAtOnce(const std::vector<uint8_t>& data, std::ostream* out = nullptr);

    // The timeline text of the collected samples; both consume them.
    void outputSamples(std::ostream& out);
    std::string constructAllSamplesJsonString();

    // Takes the first calibration event out of a sample's KFL object and records its offsets.
    // True when nothing of the sample is left to output.
    bool handleAltitudes(const Time& time, sjson::Object& kfl, bool& hasAltitude);
    std::size_t handleSource(const std::string& source);
    void applyAltitudeOffsets(SampleData& sample) const;
    std::string sampleToJsonString(SampleData& sample, bool isFirst) const;

    const std::vector<OffsetData>& altitudeOffsets() const { return mAltitudeOffsets; }
    const std::vector<std::string>& sources() const { return mSources; }

private:
    void onSample(sjson::Object& sample);
    void clearSamples();
    Response answer(const sjson::Value& tree, std::ostream* out, const char* writeError) const;

    BKFL::KflParser mCodec;
    std::deque<SampleData> mSamples;
    std::vector<OffsetData> mAltitudeOffsets;
    // The calibrations by time, each holding its own offsets summed with those of all later
    // ones: built when the first sample is corrected, so a sample costs a search, not a walk
    // of every calibration.
    mutable std::vector<OffsetData> mOffsetSums;
    mutable std::size_t mOffsetsSummed = 0;
    std::vector<std::string> mSources;
    std::unordered_map<std::string, std::size_t> mSourceIndex;
};

// Shifts the altitudes and sea-level pressures of a whole decoded move by the calibration
// events it holds and removes those events. Always true.
bool fixAltitude(sjson::Value& tree);

}  // namespace KDX
