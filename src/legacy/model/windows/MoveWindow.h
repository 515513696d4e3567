#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/windows/WindowResource.h"

namespace Vellum {

// One span of a move (the whole move, an activity, a lap, a pool length, an interval) that
// summarises the samples seen while it is open and, once finalised, becomes one timeline sample
// with a "Windows" attribute.
class MoveWindow {
public:
    enum WindowType {
        Move = 0,
        Activity = 1,
        Lap = 2,
        AutoLap = 3,
        PoolLength = 4,
        Interval = 5,
        IntervalSet = 6,
        Rest = 7,
        Downhill = 8,
        DownhillTotal = 9,
    };
    static constexpr int kWindowTypeCount = 10;
    static const char* const windowNames[kWindowTypeCount];

    // The sample quantities a window reads, taken from a sample once and handed to every window.
    // Reading stops at the first value that cannot be read; the windows then log that error.
    struct SampleValues {
        enum Field {
            Altitude,
            Cadence,
            Speed,
            Distance,
            Temperature,
            VerticalSpeed,
            HR,
            Power,
            kFieldCount,
        };
        double time = 0;
        bool hasTime = false;
        std::array<bool, kFieldCount> has{};
        std::array<double, kFieldCount> value{};
        int fieldsRead = 0;  // fields looked at before a failure; all of them without one
        bool failed = false;
        bool failedWithMessage = false;
        std::string message;

        void read(LogContainer& sample);
        // The number at a plain (dotless) key of the sample: false when the key is missing; the
        // container's own error for a value that is no number. JSON samples are read in place.
        static bool readNumber(LogContainer& sample, const std::string& key, double& out);
    };

    MoveWindow(WindowType type, int activityId, double startTime, bool swimming,
               double startDistance);
    MoveWindow(const MoveWindow&) = delete;
    MoveWindow& operator=(const MoveWindow&) = delete;
    MoveWindow(MoveWindow&&) = default;

    // Digests one sample and the heart-rate values derived from its R-R intervals (hertz).
    // A value that cannot be read is logged and ends the sample for this window.
    void processNewSample(const std::shared_ptr<LogContainer>& sample,
                          const std::vector<double>& hrValues);
    void processNewSample(const SampleValues& values, const std::vector<double>& hrValues);
    void processValue(WindowResource::WindowResourceType type, double value, double time);
    void processPause(double start, double end);

    void setResource(WindowResource::WindowResourceType type, double value);
    void setResource(WindowResource::WindowResourceType type, const std::string& text);
    void setResource(WindowResource::WindowResourceType type, double min, double max, double avg);
    // The container's own values of the quantities override the window's.
    void matchWithContainer(const std::shared_ptr<LogContainer>& container);

    // Closes the window `end` seconds after the move start; later samples and pauses are
    // ignored. Does nothing on a closed window.
    void finalize(const boost::posix_time::ptime& moveStart, const std::string& suffix, double end);
    // The window as a timeline sample of the given kind.
    std::shared_ptr<LogContainer> makeContainer(LogContainer::ContainerType kind,
                                                const std::string& source) const;

    WindowType getType() const { return mType; }
    int getActivityId() const { return mActivityId; }
    void setActivityId(int activityId) { mActivityId = activityId; }
    double getStartTime() const { return mStartTime; }
    bool isSwimming() const { return mSwimming; }
    double getPauseDuration() const { return mPauseDuration; }
    bool isFinalized() const { return mFinalized; }
    const std::string& getTimeISO8601() const { return mTimeISO8601; }
    double getStartDistance() const { return mStartDistance; }
    bool isLengthUsed() const { return mLengthUsed; }
    void setLengthUsed(bool used) { mLengthUsed = used; }
    const WindowResource& getResource(WindowResource::WindowResourceType type) const {
        return mResources[type];
    }

private:
    WindowType mType;
    int mActivityId;
    double mStartTime;
    bool mSwimming;
    double mPauseDuration = 0;
    bool mFinalized = false;
    std::vector<WindowResource> mResources;
    std::string mTimeISO8601;
    double mStartDistance;
    bool mLengthUsed = false;
};

}  // namespace Vellum
