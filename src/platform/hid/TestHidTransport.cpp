/*
 * Simulates HID devices in memory: one side plugs devices in, queues input and collects output,
 * while the other opens handles and reads or writes. Both sides meet in a shared State, whose
 * single mutex guards the device map and the devices' fields. A handle owns a share of the State
 * and of its device, so both outlive an unplugging or the end of the transport. One condition
 * variable serves all devices, so a woken waiter rechecks its own condition under the lock.
 */
#include "platform/hid/TestHidTransport.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace platform {

namespace {

// failRead and failWrite are one-shot, cleared by the call they fail, while refuseOpen and
// refuseStrings hold until switched off.
struct FakeDevice {
    HidDeviceInfo info;
    bool present = true;
    bool refuseOpen = false;
    bool refuseStrings = false;
    bool failRead = false;
    bool failWrite = false;
    int opens = 0;
    int stringQueries = 0;
    int reads = 0;
    std::deque<std::vector<std::uint8_t>> input;
    std::deque<std::vector<std::uint8_t>> output;
};

}  // namespace

struct TestHidTransport::State {
    explicit State(std::size_t limit) : queueLimit(limit) {}

    const std::size_t queueLimit;
    mutable std::mutex mutex;
    std::condition_variable changed;  // input queued or taken, a device unplugged
    // Present devices only: open handles keep their unplugged device alive themselves, so a
    // device added again under the same path never reaches the old handles.
    std::map<std::string, std::shared_ptr<FakeDevice>> devices;

    // The caller holds the mutex: it is not recursive, so taking it here would deadlock. The
    // result shares ownership, which keeps the device alive even if it leaves the map later.
    std::shared_ptr<FakeDevice> find(const std::string& path) const {
        const auto found = devices.find(path);
        if (found == devices.end() || !found->second->present) return nullptr;
        return found->second;
    }
};

class TestHidTransport::Device : public HidDevice {
public:
    Device(std::shared_ptr<State> state, std::shared_ptr<FakeDevice> device)
        : mState(std::move(state)), mDevice(std::move(device)) {}

    // The checks after the wait have a fixed rank: unplugged, then a requested failure, then a
    // wake, then input. A negative timeout waits without limit, zero does not wait, and a positive
    // one ends with 0 when nothing came.
    int read(std::uint8_t* data, std::size_t length, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(mState->mutex);
        ++mDevice->reads;
        // Includes mWoken, so a wake that came before this read ends it at once instead of being
        // lost.
        const auto ready = [this] {
            return mWoken || !mDevice->present || mDevice->failRead || !mDevice->input.empty();
        };
        if (timeoutMs < 0) {
            mState->changed.wait(lock, ready);
        } else if (timeoutMs > 0) {
            mState->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        }
        if (!mDevice->present) return -1;
        if (mDevice->failRead) {
            mDevice->failRead = false;
            return -1;
        }
        // A wake is used up by one read, which answers 0 even with a report queued; that report
        // stays for the next read.
        if (mWoken) {
            mWoken = false;
            return 0;
        }
        if (mDevice->input.empty()) return 0;
        const std::vector<std::uint8_t> report = std::move(mDevice->input.front());
        mDevice->input.pop_front();
        mState->changed.notify_all();
        // A report longer than the buffer is cut and its rest dropped: 64 bytes read into 16 give
        // 16, and the next read starts with the next report.
        const std::size_t count = std::min(length, report.size());
        if (count > 0) std::memcpy(data, report.data(), count);
        return static_cast<int>(count);
    }

    // The flag belongs to this handle, so other readers roused by the notification go back to
    // waiting. Several wakes before a read count as one.
    void wake() override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mWoken = true;
        mState->changed.notify_all();
    }

    int write(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (!mDevice->present || length == 0) return -1;
        // Checked before the queue limit, so a requested failure is used up even when the queue is
        // full.
        if (mDevice->failWrite) {
            mDevice->failWrite = false;
            return -1;
        }
        if (mDevice->output.size() >= mState->queueLimit) return -1;
        mDevice->output.emplace_back(data, data + length);
        return static_cast<int>(length);
    }

    bool manufacturer(std::string& out) override { return text(&HidDeviceInfo::manufacturer, out); }
    bool product(std::string& out) override { return text(&HidDeviceInfo::product, out); }
    bool serialNumber(std::string& out) override { return text(&HidDeviceInfo::serialNumber, out); }

private:
    // The member pointer lets the three queries share one path. A refused query is counted too and
    // leaves out unchanged.
    bool text(std::string HidDeviceInfo::*field, std::string& out) {
        std::lock_guard<std::mutex> lock(mState->mutex);
        ++mDevice->stringQueries;
        if (!mDevice->present || mDevice->refuseStrings) return false;
        out = mDevice->info.*field;
        return true;
    }

    std::shared_ptr<State> mState;
    std::shared_ptr<FakeDevice> mDevice;
    bool mWoken = false;  // under the state's mutex
};

// A limit of 0 becomes 1, since with 0 no report could ever be queued or written.
TestHidTransport::TestHidTransport(std::size_t queueLimit)
    : mState(std::make_shared<State>(std::max<std::size_t>(queueLimit, 1))) {}

TestHidTransport::~TestHidTransport() = default;

std::vector<HidDeviceInfo> TestHidTransport::enumerate() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    std::vector<HidDeviceInfo> list;
    for (const auto& entry : mState->devices) {
        if (entry.second->present) list.push_back(entry.second->info);
    }
    return list;
}

std::unique_ptr<HidDevice> TestHidTransport::open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    const auto device = mState->find(path);
    if (!device || device->refuseOpen) return nullptr;
    ++device->opens;
    return std::make_unique<Device>(mState, device);
}

bool TestHidTransport::addDevice(const HidDeviceInfo& info) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (mState->find(info.path)) return false;
    auto device = std::make_shared<FakeDevice>();
    device->info = info;
    mState->devices[info.path] = std::move(device);
    return true;
}

bool TestHidTransport::removeDevice(const std::string& path) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    const auto device = mState->find(path);
    if (!device) return false;
    // Set on the object itself because open handles keep it after the map entry is gone; the
    // notification below then ends their waiting reads with -1 and a waiting queueInput with
    // false.
    device->present = false;
    device->input.clear();
    mState->devices.erase(path);
    mState->changed.notify_all();
    return true;
}

bool TestHidTransport::queueInput(const std::string& path, std::vector<std::uint8_t> report,
                                  std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mState->mutex);
    const auto device = mState->find(path);
    if (!device) return false;
    // The wait releases the mutex, so the device may be unplugged meanwhile. The local pointer
    // keeps that same object, so a new device under the path is not mistaken for it. With a limit
    // of 1 and one report queued, this waits until a read takes it or the time is up.
    mState->changed.wait_for(
        lock, wait, [&] { return !device->present || device->input.size() < mState->queueLimit; });
    if (!device->present || device->input.size() >= mState->queueLimit) return false;
    device->input.push_back(std::move(report));
    mState->changed.notify_all();
    return true;
}

std::size_t TestHidTransport::pendingInput(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    const auto device = mState->find(path);
    return device ? device->input.size() : 0;
}

std::vector<std::vector<std::uint8_t>> TestHidTransport::takeOutput(const std::string& path) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    const auto device = mState->find(path);
    if (!device) return {};
    std::vector<std::vector<std::uint8_t>> taken(std::make_move_iterator(device->output.begin()),
                                                 std::make_move_iterator(device->output.end()));
    // The moved-from reports still count towards the limit until they are cleared; this makes room
    // for further writes.
    device->output.clear();
    return taken;
}

void TestHidTransport::failNextRead(const std::string& path) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (const auto device = mState->find(path)) {
        device->failRead = true;
        // Rouses a read that is already waiting, which then answers -1 without any input.
        mState->changed.notify_all();
    }
}

void TestHidTransport::failNextWrite(const std::string& path) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (const auto device = mState->find(path)) device->failWrite = true;
}

void TestHidTransport::refuseOpen(const std::string& path, bool refuse) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (const auto device = mState->find(path)) device->refuseOpen = refuse;
}

void TestHidTransport::refuseStrings(const std::string& path, bool refuse) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (const auto device = mState->find(path)) device->refuseStrings = refuse;
}

int TestHidTransport::openCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    const auto device = mState->find(path);
    return device ? device->opens : 0;
}

int TestHidTransport::stringQueries(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    const auto device = mState->find(path);
    return device ? device->stringQueries : 0;
}

int TestHidTransport::readCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    const auto device = mState->find(path);
    return device ? device->reads : 0;
}

}  // namespace platform
