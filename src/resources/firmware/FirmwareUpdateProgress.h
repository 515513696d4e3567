#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
};

}  // namespace KDX
