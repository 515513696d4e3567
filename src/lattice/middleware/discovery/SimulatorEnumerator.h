#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lattice/middleware/base/Cxx11Semaphore.h"
#include "lattice/middleware/discovery/IDeviceEnumerator.h"

namespace lattice::device_discovery {

class IDevice;
class SimulatorEnumeratorImpl;

// Lists the device simulators running on this computer, polling on a thread of its own.
class SimulatorEnumerator : public IDeviceEnumerator {
public:
    struct Timing {
        std::chrono::milliseconds pollInterval{1000};
        // Gives a simulator that just announced itself time to listen before it is reported.
        std::chrono::milliseconds additionWait{1000};
    };

    SimulatorEnumerator();
    explicit SimulatorEnumerator(Timing timing);
    // Stops and joins the poll thread. The devices are not deleted: connections own them.
    ~SimulatorEnumerator() override;
    SimulatorEnumerator(const SimulatorEnumerator&) = delete;
    SimulatorEnumerator& operator=(const SimulatorEnumerator&) = delete;

    // Reports once at once, also with no simulator running, then polls. Called once.
    void init(std::function<void(IDeviceEnumerator&)> changed) override;
    void enumerateDevices(std::function<void(IDevice*)> visit) override;

private:
    void updateDevices(bool alwaysCallBack);
    void threadFunc();

    Timing mTiming;
    std::unique_ptr<SimulatorEnumeratorImpl> mImpl;
    std::mutex mDevicesMutex;
    std::vector<IDevice*> mDevices;
    std::function<void(IDeviceEnumerator&)> mChanged;
    cxx11::semaphore mStop;
    std::thread mThread;
};

}  // namespace lattice::device_discovery
