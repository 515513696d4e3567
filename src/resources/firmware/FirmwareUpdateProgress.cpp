/*
 * Folds the progress of the separate update phases into one atomic percentage and passes it to a
 * weakly held client. Most phase calls turn a count into a value inside their band, and that value
 * is stored only when it is higher than the current one, so late or parallel calls cannot pull it
 * back. The rules and peripheral phases add single steps instead. Storing needs no lock, while
 * reports go out under a mutex that covers both the read and the call.
 */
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
// The first of 4 calls gives 0.25 * 7 + 0.5 = 2.25, cut to 2, so 2 + 2 = 4 is reported.
constexpr Band kSettingsDownload{2, 7, 3, 9};
constexpr Band kFlash{9, 51, 10, 60};
// The low bound lies above the base: 1 call of 10 computes 79 + 1 = 80 and is lifted to 82, past
// the values of the peripheral and rules ticks.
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
    // Written as a negation so that a NaN total is caught along with zero and negative ones.
    if (!(total > 0.0)) return 0.0;
    return std::clamp(done / total, 0.0, 1.0);
}

// The band's value for done out of total: rounded half up, then held within the bounds.
std::int32_t bandValue(double done, double total, const Band& band) {
    const double scaled = std::trunc(fraction(done, total) * band.width + 0.5);
    std::int64_t value = static_cast<std::int64_t>(band.base) + static_cast<std::int64_t>(scaled);
    value = std::min<std::int64_t>(value, band.high);
    value = std::max<std::int64_t>(value, band.low);
    return static_cast<std::int32_t>(value);
}

}  // namespace

FirmwareUpdateProgress::FirmwareUpdateProgress(std::string serial,
                                               std::weak_ptr<FirmwareUpdateReport> client,
                                               std::uint64_t totalSize)
    : mSerial(std::move(serial)), mTotalSize(totalSize), mClient(std::move(client)) {}

FirmwareUpdateProgress::~FirmwareUpdateProgress() = default;

int FirmwareUpdateProgress::percentage() const { return mPercentage.load(); }

// A failed exchange reloads current, so the loop compares again with what another thread stored.
// It gives up with false once that value is equal or higher.
bool FirmwareUpdateProgress::raiseTo(std::int32_t value) {
    std::int32_t current = mPercentage.load();
    while (value > current) {
        if (mPercentage.compare_exchange_weak(current, value)) return true;
    }
    return false;
}

// The client is called with the lock held, so it must not call a reporting method of this object
// from the same thread.
void FirmwareUpdateProgress::report() {
    std::lock_guard<std::mutex> guard(mReportLock);
    // Read under the lock: the percentage only rises, so neither do the reports go down.
    const std::int32_t value = mPercentage.load();
    if (value == kFinished) return;
    // The locked pointer keeps the client alive during the call; with the client gone the report
    // is dropped and the percentage stays stored.
    const auto client = mClient.lock();
    if (!client) return;
    client->firmwareUpdateProgress(value, mSerial);
}

void FirmwareUpdateProgress::raiseAndReport(std::int32_t value) {
    if (raiseTo(value)) report();
}

void FirmwareUpdateProgress::CalculateAndSendProgress(std::uint64_t done, std::int32_t low,
                                                      std::int32_t high, std::int32_t total,
                                                      std::int32_t base) {
    raiseAndReport(bandValue(static_cast<double>(done), total, Band{base, high - base, low, high}));
}

void FirmwareUpdateProgress::sendProgressUpdate() { report(); }

// Counts by the stored percentage itself. Starting from 0, the first two calls report 1 and 2, the
// third reaches 3 and is lifted to 80, and the next reports 81.
void FirmwareUpdateProgress::updateRulesDlProgress() {
    const std::int32_t value = mPercentage.fetch_add(1) + 1;
    if (value > kRulesLast) return;
    if (value >= kRulesLiftFrom && value <= kRulesLiftTo) raiseTo(kRulesRestoreStart);
    report();
}

// Here blocks is the total and each call counts as one finished block, unlike updateFlashProgress,
// whose argument is an increment.
void FirmwareUpdateProgress::updateSettingsDlProgress(std::uint64_t blocks) {
    const std::uint64_t calls = ++mSettingsDlCalls;
    raiseAndReport(
        bandValue(static_cast<double>(calls), static_cast<double>(blocks), kSettingsDownload));
}

void FirmwareUpdateProgress::updateFlashProgress(std::uint64_t bytes) {
    // fetch_add returns the old sum, so adding bytes gives the total belonging to this call
    // without a second read.
    const std::uint64_t flashed = mFlashedBytes.fetch_add(bytes) + bytes;
    raiseAndReport(
        bandValue(static_cast<double>(flashed), static_cast<double>(mTotalSize), kFlash));
}

void FirmwareUpdateProgress::updatePeripheralProgress() {
    std::int32_t current = mPercentage.load();
    for (;;) {
        // Tested again after each failed exchange, so parallel ticks cannot push the value past
        // the limit.
        if (current >= kPeripheralEnd) return;
        if (mPercentage.compare_exchange_weak(current, current + 1)) break;
    }
    report();
}

// Each phase has its own call counter, which is never reset, so one object serves one update run.
void FirmwareUpdateProgress::updateSettingsPreProProgress(std::uint64_t blocks) {
    const std::uint64_t calls = ++mPreProCalls;
    raiseAndReport(
        bandValue(static_cast<double>(calls), static_cast<double>(blocks), kPreProcessing));
}

void FirmwareUpdateProgress::updateSettingsUpdaterProgress(std::uint64_t blocks) {
    const std::uint64_t calls = ++mUpdaterCalls;
    raiseAndReport(bandValue(static_cast<double>(calls), static_cast<double>(blocks), kUpdating));
}

void FirmwareUpdateProgress::updateSettingsUlProgress(std::uint64_t blocks) {
    const std::uint64_t calls = ++mUlCalls;
    raiseAndReport(bandValue(static_cast<double>(calls), static_cast<double>(blocks), kUpload));
}

}  // namespace KDX
