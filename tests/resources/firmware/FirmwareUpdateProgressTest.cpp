// The overall percentage of a package update: its bands, its ticks and its order.
#include "resources/firmware/FirmwareUpdateProgress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/kdx/FirmwareUpdateReport.h"

namespace KDX {
namespace {

class Recorder final : public FirmwareUpdateReport {
public:
    void firmwareUpdateProgress(int percent, const std::string& serial) override {
        std::lock_guard<std::mutex> guard(mLock);
        mReports.push_back(percent);
        mSerial = serial;
    }
    void firmwareUpdateFinished(int, const std::string&, const std::string&) override {}

    std::vector<int> take() {
        std::lock_guard<std::mutex> guard(mLock);
        std::vector<int> reports;
        reports.swap(mReports);
        return reports;
    }
    std::string serial() {
        std::lock_guard<std::mutex> guard(mLock);
        return mSerial;
    }

private:
    std::mutex mLock;
    std::vector<int> mReports;
    std::string mSerial;
};

using Reports = std::vector<int>;

class FirmwareUpdateProgressTest : public ::testing::Test {
protected:
    std::shared_ptr<Recorder> mRecorder = std::make_shared<Recorder>();
};

TEST_F(FirmwareUpdateProgressTest, SettingsBandsStepByBlockAndStayInTheirBounds) {
    FirmwareUpdateProgress progress("SER1", mRecorder, 1000);
    for (int i = 0; i < 4; ++i) progress.updateSettingsDlProgress(4);
    EXPECT_EQ(mRecorder->take(), (Reports{4, 6, 7, 9}));
    EXPECT_EQ(mRecorder->serial(), "SER1");

    // A first share too small for the band is lifted to its lower bound.
    FirmwareUpdateProgress many("SER1", mRecorder, 1000);
    many.updateSettingsDlProgress(100);
    EXPECT_EQ(mRecorder->take(), (Reports{3}));

    // Pre-processing, updating and upload, each from the lower to the upper bound of its band;
    // the updater ticks per file against the block count and stops at 94.
    for (int i = 0; i < 2; ++i) progress.updateSettingsPreProProgress(2);
    for (int i = 0; i < 5; ++i) progress.updateSettingsUpdaterProgress(2);
    for (int i = 0; i < 3; ++i) progress.updateSettingsUlProgress(3);
    EXPECT_EQ(mRecorder->take(), (Reports{84, 88, 91, 94, 96, 97, 99}));
    EXPECT_EQ(progress.percentage(), 99);
}

TEST_F(FirmwareUpdateProgressTest, FlashBandRunsFromTenToSixtyOverTheWholeTotal) {
    FirmwareUpdateProgress progress("SER1", mRecorder, 1000);
    progress.updateFlashProgress(1);    // a first small chunk already shows 10
    progress.updateFlashProgress(2);    // same value: no report
    progress.updateFlashProgress(497);  // half way: 9 + 26
    progress.updateFlashProgress(5000);
    progress.updateFlashProgress(5000);  // beyond the total: stays at 60
    EXPECT_EQ(mRecorder->take(), (Reports{10, 35, 60}));

    // The total is divided as the 64-bit value it is.
    const std::uint64_t big = 5'000'000'000ull;
    FirmwareUpdateProgress large("SER1", mRecorder, big);
    large.updateFlashProgress(big / 2);
    EXPECT_EQ(mRecorder->take(), (Reports{35}));
}

TEST_F(FirmwareUpdateProgressTest, TicksOfPeripheralsAndRules) {
    FirmwareUpdateProgress progress("SER1", mRecorder, 100);
    // Backup rules at the start of an update.
    progress.updateRulesDlProgress();
    progress.updateRulesDlProgress();
    EXPECT_EQ(mRecorder->take(), (Reports{1, 2}));

    progress.updateFlashProgress(100);
    EXPECT_EQ(mRecorder->take(), (Reports{60}));
    for (int i = 0; i < 30; ++i) progress.updatePeripheralProgress();
    Reports climb;
    for (int p = 61; p <= 80; ++p) climb.push_back(p);
    EXPECT_EQ(mRecorder->take(), climb);

    // New rules after flashing: 80 (lifted from 61..79, or already there), then 81; a third
    // tick moves the percentage but reports nothing.
    FirmwareUpdateProgress restore("SER1", mRecorder, 100);
    restore.updateFlashProgress(100);
    mRecorder->take();
    restore.updateRulesDlProgress();
    restore.updateRulesDlProgress();
    restore.updateRulesDlProgress();
    EXPECT_EQ(mRecorder->take(), (Reports{80, 81}));
    EXPECT_EQ(restore.percentage(), 82);
    restore.updatePeripheralProgress();  // above 79: nothing
    EXPECT_EQ(restore.percentage(), 82);
    EXPECT_TRUE(mRecorder->take().empty());
}

TEST_F(FirmwareUpdateProgressTest, NeverReportsOneHundredNorAValueThatIsNotARise) {
    FirmwareUpdateProgress progress("SER1", mRecorder, 100);
    progress.CalculateAndSendProgress(1, 0, 50, 2, 0);
    progress.CalculateAndSendProgress(0, 0, 50, 2, 0);  // lower: neither stored nor reported
    progress.sendProgressUpdate();                      // the current value again
    EXPECT_EQ(mRecorder->take(), (Reports{25, 25}));
    progress.CalculateAndSendProgress(3, 0, 100, 3, 0);
    progress.sendProgressUpdate();
    EXPECT_TRUE(mRecorder->take().empty());
    EXPECT_EQ(progress.percentage(), 100);
}

TEST_F(FirmwareUpdateProgressTest, ZeroOrNegativeDivisorsGiveTheLowerBound) {
    FirmwareUpdateProgress empty("SER1", mRecorder, 0);
    empty.updateFlashProgress(10);
    EXPECT_EQ(empty.percentage(), 10);
    FirmwareUpdateProgress noBlocks("SER1", mRecorder, 0);
    noBlocks.updateSettingsDlProgress(0);
    noBlocks.CalculateAndSendProgress(5, 4, 20, 0, 0);
    noBlocks.CalculateAndSendProgress(5, 4, 20, -3, 0);
    EXPECT_EQ(mRecorder->take(), (Reports{10, 3, 4}));
}

TEST_F(FirmwareUpdateProgressTest, AClientThatIsGoneGetsNothingAndTheValueStillMoves) {
    std::weak_ptr<FirmwareUpdateReport> gone;
    {
        auto client = std::make_shared<Recorder>();
        gone = client;
    }
    FirmwareUpdateProgress progress("SER1", gone, 100);
    progress.updateFlashProgress(50);
    EXPECT_EQ(progress.percentage(), 35);
    FirmwareUpdateProgress none("SER1", {}, 100);
    none.updatePeripheralProgress();
    EXPECT_EQ(none.percentage(), 1);
}

// The image chunks come from the provider's thread while the worker thread ticks: whatever the
// interleaving, the client never sees the percentage go down.
TEST_F(FirmwareUpdateProgressTest, TwoFeedingThreadsNeverMakeTheReportsGoDown) {
    for (int round = 0; round < 20; ++round) {
        FirmwareUpdateProgress progress("SER1", mRecorder, 10000);
        std::thread chunks([&] {
            for (int i = 0; i < 200; ++i) progress.updateFlashProgress(50);
        });
        std::thread ticks([&] {
            for (int i = 0; i < 200; ++i) {
                progress.updatePeripheralProgress();
                progress.updateSettingsDlProgress(200);
            }
        });
        chunks.join();
        ticks.join();
        const Reports reports = mRecorder->take();
        ASSERT_FALSE(reports.empty());
        for (std::size_t i = 1; i < reports.size(); ++i) {
            ASSERT_LE(reports[i - 1], reports[i]) << "round " << round << " report " << i;
        }
        EXPECT_LE(progress.percentage(), 80);
        EXPECT_EQ(reports.back(), progress.percentage());
    }
}

}  // namespace
}  // namespace KDX
