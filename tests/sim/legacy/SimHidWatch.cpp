/*
 * Runs a polling thread between the in-memory transport and the simulated device. Each written
 * report is stripped to its payload and given to the device, and the answer is cut into input
 * reports for the same path. Plugging in starts the thread and unplugging joins it, so the two can
 * alternate.
 */
#include "SimHidWatch.h"

#include <algorithm>

#include "platform/hid/TestHidTransport.h"

namespace legacysim {

SimHidWatch::SimHidWatch(SimNspDevice& device,
                         std::shared_ptr<platform::TestHidTransport> transport,
                         platform::HidDeviceInfo info, std::chrono::milliseconds checkInterval)
    : mDevice(device),
      mTransport(std::move(transport)),
      mInfo(std::move(info)),
      mCheckInterval(checkInterval) {}

SimHidWatch::~SimHidWatch() { unplug(); }

bool SimHidWatch::plugIn() {
    if (mRunning || !mTransport->addDevice(mInfo)) return false;
    mDevice.resetLink();
    // Set before the thread starts, or `run` could see false and end at once.
    mRunning = true;
    mThread = std::thread([this] { run(); });
    return true;
}

void SimHidWatch::unplug() {
    mRunning = false;
    // Joined before the path is removed, so the thread no longer uses it then. Without a running
    // thread the join is skipped, which lets the destructor repeat an unplug.
    if (mThread.joinable()) mThread.join();
    mTransport->removeDevice(mInfo.path);
}

std::vector<Bytes> SimHidWatch::toReports(const Bytes& bytes) {
    std::vector<Bytes> reports;
    for (std::size_t at = 0; at < bytes.size(); at += kMaxPayload) {
        // 130 bytes become payloads of 62, 62 and 6; the rest of a report stays zero.
        const std::size_t n = std::min(kMaxPayload, bytes.size() - at);
        Bytes report(kReportSize, 0);
        report[0] = 0x3F;
        report[1] = static_cast<std::uint8_t>(n);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, report.begin() + 2);
        reports.push_back(std::move(report));
    }
    return reports;
}

void SimHidWatch::run() {
    while (mRunning) {
        const std::vector<Bytes> written = mTransport->takeOutput(mInfo.path);
        if (written.empty()) {
            std::this_thread::sleep_for(mCheckInterval);
            continue;
        }
        for (const Bytes& report : written) {
            ++mReportsIn;
            if (report.size() < 2) continue;
            // The announced length is limited by the payload maximum and by the bytes really
            // present.
            const std::size_t n =
                std::min<std::size_t>({report[1], kMaxPayload, report.size() - 2});
            const Bytes answer = mDevice.receive(report.data() + 2, n);
            for (Bytes& input : toReports(answer))
                mTransport->queueInput(mInfo.path, std::move(input), std::chrono::seconds(1));
        }
    }
}

}  // namespace legacysim
