#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SimPathProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::peer {

// The watch's update service (SimUpdate.json): its battery level, the packages it holds
// (/Update/Info), the choice of the package to install (/Update/Select) and a scripted
// restart into it, with the controls a test uses to inject failures. The restart is played
// out by the clock: for restartMs after a Select the watch reports another system mode, then
// application mode again with the package installed. Lives on the device context.
class SimUpdate final : public SimPathProvider {
public:
    struct Package {
        std::uint32_t packageId = 0;
        std::string descriptor;
    };

    static constexpr const char* kFactoryDescriptor = "QMW-fw_2.4.1.0-r-00000001";
    static constexpr std::uint8_t kInstalled = 1;
    static constexpr std::uint8_t kPending = 2;
    static constexpr std::uint8_t kUpdaterMode = 3;

    SimUpdate();

    // A package the transfer service received completely.
    void received(Package package);

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;

    // The system mode while the watch restarts; false when it runs its application.
    bool restartMode(std::uint8_t& mode);

    // Test switches: /Update/Info answered with a status (0: not), a battery answer held back.
    std::function<std::uint16_t()> infoStatus;
    std::function<void()> beforeBattery;

private:
    enum Resource : std::size_t {
        BATTERY,
        INFO,
        SELECT,
        SCRIPT,
        LAST_SELECT,
        RESOURCE_COUNT,
    };
    using Clock = std::chrono::steady_clock;

    void answerInfo(Request& request);
    bool restarting() const;

    // Every package received, oldest first.
    std::vector<Package> mReceived;
    // The script.
    std::uint8_t mBattery = 80;
    std::uint16_t mBatteryStatus = 200;
    std::uint16_t mSelectStatus = 200;
    std::uint32_t mRestartMs = 300;
    std::uint8_t mInstallState = kInstalled;
    bool mStayInApplication = false;
    // The last package taken by a Select, and when.
    bool mSelected = false;
    Package mSelection;
    Clock::time_point mSelectedAt;
    std::string mLastSelect;
    // What an answer points at while it is written.
    std::vector<Package> mListed;
    services::RecordFields mFields;
    std::uint8_t mAnswer8 = 0;
};

}  // namespace lattice::peer
