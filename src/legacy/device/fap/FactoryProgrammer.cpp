/*
 * Detects a programming adapter on a serial-style port and then runs a port host for it on a
 * thread of its own. matchDevice sends a query and looks for the answer through mReceiver; start
 * hands the same port and receiver to a FAPHost, so matching has to be over before start is
 * called. From then on the host thread does the reading, and the destructor stops and joins it
 * before the host leaves the port manager.
 */
#include "legacy/device/fap/FactoryProgrammer.h"

#include "core/common/DebugLog.h"
#include "legacy/device/fap/FAPHost.h"
#include "legacy/device/fap/FapFrameReceiver.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/base/ProtocolHost.h"
#include "legacy/parley/ports/PortManager.h"

#include <algorithm>

FactoryProgrammer::FactoryProgrammer(std::shared_ptr<Parley::ProtocolHost> host)
    : FactoryProgrammer(std::move(host), Timing()) {}

FactoryProgrammer::FactoryProgrammer(std::shared_ptr<Parley::ProtocolHost> host, Timing timing)
    : EndDevice(std::move(host)), mTiming(timing), mReceiver(std::make_shared<FapFrameReceiver>()) {
    if (mpHost) mAdapterPort = mpHost->getPort();
}

FactoryProgrammer::~FactoryProgrammer() {
    if (!mFapHost) return;
    // The slave's port is cut first, so nothing of the slave reaches the host from now on.
    mFapHost->close();
    mFapHost->setRunning(false);
    // Destroying a std::thread that is still joinable ends the process, so the destructor waits
    // here until runThread returns.
    if (mThread.joinable()) mThread.join();
    Parley::PortManager::appInstance()->removePortHost(mFapHost);
}

std::unique_ptr<EndDevice> FactoryProgrammer::create(
    const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache&) {
    return create(host);
}

std::unique_ptr<EndDevice> FactoryProgrammer::create(
    const std::shared_ptr<Parley::ProtocolHost>& host) {
    return std::make_unique<FactoryProgrammer>(host);
}

FactoryProgrammer::Creator FactoryProgrammer::creator(Timing timing) {
    return [timing](const std::shared_ptr<Parley::ProtocolHost>& host,
                    DeviceInfoCache&) -> std::unique_ptr<EndDevice> {
        return std::make_unique<FactoryProgrammer>(host, timing);
    };
}

// Blocks the caller: with the default timing, a silent adapter costs 5 s of reset delay plus two
// waits of 3 s, about 11 s. A failed read or write gives up at once, without the second attempt.
bool FactoryProgrammer::matchDevice() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "FAP: device reset delay");
    std::this_thread::sleep_for(mTiming.resetDelay);
    if (!mAdapterPort) return false;
    const std::uint8_t query[] = {FapFrameReceiver::kFrameStart, FAPHost::kQuery, 0, 0};
    for (int attempt = 0; attempt < 2; ++attempt) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "FAP: sending query");
        if (!mAdapterPort->write(query, sizeof query, nullptr)) return false;
        const auto until = std::chrono::steady_clock::now() + mTiming.replyWait;
        while (std::chrono::steady_clock::now() < until) {
            std::uint8_t buffer[FAPHost::kReadSize];
            unsigned received = 0;
            if (!mAdapterPort->read(buffer, sizeof buffer, &received)) return false;
            if (received == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            FapFrame frame;
            // The bound keeps the loop inside the buffer even if the port reports more bytes than
            // were asked for.
            for (unsigned i = 0; i < std::min<unsigned>(received, sizeof buffer); ++i) {
                if (!mReceiver->feed(buffer[i], frame)) continue;
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "FAP: got reply from device");
                // Other frames are dropped and the wait goes on.
                if (frame.command == FAPHost::kQuery) {
                    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                 "FAP: got query reply from device");
                    return true;
                }
            }
        }
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "FAP: timeout");
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "FAP: timeout while waiting for device");
    return false;
}

void FactoryProgrammer::start() {
    // A second call changes nothing, and without an adapter port no host is made.
    if (mFapHost || !mAdapterPort) return;
    mFapHost = std::make_shared<FAPHost>(mAdapterPort, mReceiver);
    // Set before the thread exists, so the flag is already true when runThread begins.
    mFapHost->setRunning(true);
    mThread = std::thread(&FactoryProgrammer::runThreadCB, mFapHost);
    Parley::PortManager::appInstance()->addPortHost(mFapHost);
}

void FactoryProgrammer::runThreadCB(std::shared_ptr<FAPHost> host) { host->runThread(); }
