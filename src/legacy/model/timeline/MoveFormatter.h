#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "legacy/model/windows/AvgMoveCalculator.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/windows/WindowManager.h"

namespace Vellum {

// Turns one device move log (a "Header", a "Samples" list and maybe a "Device" block) into the
// timeline Move: "Data" with one timeline sample per recorded sample and "Summary" with the
// windows (windowed mode) and the header as a timeline sample. Converts the container it is
// given; failures are logged, never thrown.
//
// In windowed mode (`fix` true) the data is repaired first, events and samples feed the window
// manager and the first and last pause become the move's start and stop laps; plain mode only
// converts. The conversion itself is all or nothing: the new parts are built beside the log
// and swapped in when every sample converted, so a failure leaves the log as it came.
class MoveFormatter {
public:
    MoveFormatter(std::shared_ptr<LogContainer> log, bool fix, const std::string& serial,
                  const std::string& name, const std::string& hwVersion,
                  const std::string& swVersion);

    void format();

    void fixDeviceInfo();
    void fixData();
    void fixSamples();
    void fixSample(const std::shared_ptr<LogContainer>& sample);
    void fixInequalityErrors();
    void fixMarkDataErrors();
    void addCalculations();
    void checkNeededCalculations();
    void calculateSample(const std::shared_ptr<LogContainer>& sample);
    void finalizeCalculations();
    void convertToTimelineFormat();
    // The start of the move as local date-and-time text without a zone; sets the zone text
    // when it comes from the header. Empty when the log has no time at all.
    std::string getStartTime();
    std::string getHeaderTimeStamp(LogArray& samples, const boost::posix_time::ptime& start);
    double getEndTime(LogArray& samples);
    void fixEventStructure(const std::shared_ptr<LogContainer>& sample);
    void processEvents(const std::shared_ptr<LogContainer>& sample);
    void fixStartStopEvents(const std::shared_ptr<LogArray>& samples);

    // The event members the plain conversion has walked so far, each once: a work count.
    std::uint64_t eventMembersVisited() const { return mEventMembersVisited; }

    // Sample fields devices still write under an outdated name.
    static const std::map<std::string, std::string> renameFields;

private:
    // start + seconds, whole milliseconds, with ".mmm" and the zone text.
    std::string timeText(const boost::posix_time::ptime& start, double seconds) const;

    std::shared_ptr<LogContainer> mLog;
    WindowManager mWindowManager;
    std::string mSerial;
    std::string mName;
    std::string mHwVersion;
    std::string mSwVersion;
    bool mBuildWindows;
    bool mFixData;
    bool mAddCalculations;
    bool mToTimeline = true;
    bool mNeedTemperatureAvg = false;
    AvgMoveCalculator mTemperatureAvg;
    std::string mTimeZone;
    std::uint64_t mEventMembersVisited = 0;
};

}  // namespace Vellum
