#include "resources/firmware/FirmwareUpdateProgress.h"

#include "core/kdx/FirmwareUpdateReport.h"

#include <algorithm>
#include <cmath>

namespace KDX {
namespace {

constexpr std::int32_t kFinished = 100;

// Bands of the phases: base, width, lowest and highest value.
struct Band {
    std::int32_t base, width, low, high;
};
constexpr Band kSettingsDownload{2, 7, 3, 9};
constexpr Band kFlash{9, 51, 10, 60};
constexpr Band kPreProcessing{79, 9, 82, 88};
constexpr Band kUpdating{88, 6, 89, 94};
constexpr Band kUpload{94, 5, 95, 99};

// The peripheral ticks climb up to this value, the rules ticks stop reporting above the next.
constexpr std::int32_t kPeripheralEnd = 80;
constexpr std::int32_t kRulesRestoreStart = 80;
constexpr std::int32_t kRulesLast = 81;
constexpr std::int32_t kRulesLiftFrom = 3;
constexpr std::int32_t kRulesLiftTo = 79;

// A count over a total as a share of 1; nothing counted out of nothing is 0.
double fraction(double done, double total) {
    if (!(total > 0.0)) return 0.0;
    return std::clamp(done / total, 0.0, 1.0);
}

}  // namespace

FirmwareUpdateProgress::FirmwareUpdateProgress(std::string serial,
                                               std::weak_ptr<FirmwareUpdateReport> client,
                                               std::uint64_t totalSize)
    : mSerial(std::move(serial)), mTotalSize(totalSize), mClient(std::move(client)) {}

FirmwareUpdateProgress::~FirmwareUpdateProgress() = default;

int FirmwareUpdateProgress::percentage() const { return mPercentage.load(); }

bool FirmwareUpdateProgress::raiseTo(std::int32_t value) {
    std::int32_t current = mPercentage.load();
    while (value > current) {
        if (mPercentage.compare_exchange_weak(current, value)) return true;
    }
    return false;
}

void FirmwareUpdateProgress::report() {
    std::lock_guard<std::mutex> guard(mReportLock);
    // Read under the lock: the percentage only rises, so neither do the reports go down.
    const std::int32_t value = mPercentage.load();
    if (value == kFinished) return;
    const auto client = mClient.lock();
    if (!client) return;
    client->firmwareUpdateProgress(value, mSerial);
}

void FirmwareUpdateProgress::applyBand(double share, std::int32_t base, std::int32_t width,
                                       std::int32_t low, std::int32_t high) {
    const double scaled = std::trunc(share * width + 0.5);
    std::int64_t value = static_cast<std::int64_t>(base) + static_cast<std::int64_t>(scaled);
    value = std::min<std::int64_t>(value, high);
    value = std::max<std::int64_t>(value, low);
    if (raiseTo(static_cast<std::int32_t>(value))) report();
}

void FirmwareUpdateProgress::CalculateAndSendProgress(std::uint64_t done, std::int32_t low,
                                                      std::int32_t high, std::int32_t total,
                                                      std::int32_t base) {
    applyBand(fraction(static_cast<double>(done), total), base, high - base, low, high);
}

void FirmwareUpdateProgress::sendProgressUpdate() { report(); }

void FirmwareUpdateProgress::updateRulesDlProgress() {
    const std::int32_t value = mPercentage.fetch_add(1) + 1;
    if (value > kRulesLast) return;
    if (value >= kRulesLiftFrom && value <= kRulesLiftTo) raiseTo(kRulesRestoreStart);
    report();
}

void FirmwareUpdateProgress::updateSettingsDlProgress(std::uint64_t blocks) {
    const std::uint64_t calls = ++mSettingsDlCalls;
    const Band& b = kSettingsDownload;
    applyBand(fraction(static_cast<double>(calls), static_cast<double>(blocks)), b.base, b.width,
              b.low, b.high);
}

void FirmwareUpdateProgress::updateFlashProgress(std::uint64_t bytes) {
    const std::uint64_t flashed = mFlashedBytes.fetch_add(bytes) + bytes;
    const Band& b = kFlash;
    applyBand(fraction(static_cast<double>(flashed), static_cast<double>(mTotalSize)), b.base,
              b.width, b.low, b.high);
}

void FirmwareUpdateProgress::updatePeripheralProgress() {
    std::int32_t current = mPercentage.load();
    for (;;) {
        if (current >= kPeripheralEnd) return;
        if (mPercentage.compare_exchange_weak(current, current + 1)) break;
    }
    report();
}

void FirmwareUpdateProgress::updateSettingsPreProProgress(std::uint64_t blocks) {
    const std::uint64_t calls = ++mPreProCalls;
    const Band& b = kPreProcessing;
    applyBand(fraction(static_cast<double>(calls), static_cast<double>(blocks)), b.base, b.width,
              b.low, b.high);
}

void FirmwareUpdateProgress::updateSettingsUpdaterProgress(std::uint64_t blocks) {
    const std::uint64_t calls = ++mUpdaterCalls;
    const Band& b = kUpdating;
    applyBand(fraction(static_cast<double>(calls), static_cast<double>(blocks)), b.base, b.width,
              b.low, b.high);
}

void FirmwareUpdateProgress::updateSettingsUlProgress(std::uint64_t blocks) {
    const std::uint64_t calls = ++mUlCalls;
    const Band& b = kUpload;
    applyBand(fraction(static_cast<double>(calls), static_cast<double>(blocks)), b.base, b.width,
              b.low, b.high);
}

}  // namespace KDX
