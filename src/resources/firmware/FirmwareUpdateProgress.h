#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace KDX {

class FirmwareUpdateReport;

// One overall percentage for a zip-package update: each phase owns a band, the value never
// goes down and 100 is never reported here (the end is reported as finished). Fed from the
// worker thread running the steps and from the thread serving image chunks.
class FirmwareUpdateProgress {
public:
    FirmwareUpdateProgress(std::string serial, std::weak_ptr<FirmwareUpdateReport> client,
                           std::uint64_t totalSize);
    virtual ~FirmwareUpdateProgress();

    virtual void updateRulesDlProgress();
    virtual void updateSettingsDlProgress(std::uint64_t blocks);
    virtual void updateFlashProgress(std::uint64_t bytes);
    virtual void updatePeripheralProgress();
    virtual void updateSettingsPreProProgress(std::uint64_t blocks);
    virtual void updateSettingsUpdaterProgress(std::uint64_t blocks);
    virtual void updateSettingsUlProgress(std::uint64_t blocks);

    // The band rule with fraction done / total, width high - base, bounds low and high.
    void CalculateAndSendProgress(std::uint64_t done, std::int32_t low, std::int32_t high,
                                  std::int32_t total, std::int32_t base);
    // Reports the current percentage again (not 100).
    void sendProgressUpdate();

    int percentage() const;

private:
    // Stores value when it is above the current percentage; true when it did.
    bool raiseTo(std::int32_t value);
    // raiseTo, and a report when the value was stored.
    void raiseAndReport(std::int32_t value);
    void report();

    const std::string mSerial;
    const std::uint64_t mTotalSize;
    const std::weak_ptr<FirmwareUpdateReport> mClient;
    std::atomic<std::uint64_t> mFlashedBytes{0};
    std::atomic<std::int32_t> mPercentage{0};
    std::atomic<std::uint64_t> mSettingsDlCalls{0};
    std::atomic<std::uint64_t> mPreProCalls{0};
    std::atomic<std::uint64_t> mUpdaterCalls{0};
    std::atomic<std::uint64_t> mUlCalls{0};
    // Reports leave one at a time, so the client sees them in the order of the percentage.
    std::mutex mReportLock;
};

}  // namespace KDX
