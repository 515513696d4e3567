#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid/HidTransport.h"

namespace platform {

// HID devices in memory, for tests: the test adds and removes devices, queues their input
// reports, takes the reports written to them and makes single reads or writes fail. All
// operations are safe from any thread. The queues are bounded: a full input queue refuses
// the report, a full output queue fails the device's write as a stalled device would.
class TestHidTransport : public HidTransport {
public:
    static constexpr std::size_t kDefaultQueueLimit = 4096;  // reports per queue

    explicit TestHidTransport(std::size_t queueLimit = kDefaultQueueLimit);
    ~TestHidTransport() override;

    std::vector<HidDeviceInfo> enumerate() override;
    std::unique_ptr<HidDevice> open(const std::string& path) override;

    // Plugs a device in under info.path; false when that path is taken.
    bool addDevice(const HidDeviceInfo& info);
    // Unplugs it: it leaves the enumeration, and its open handles fail every later read,
    // write and string query. False when there is no such device.
    bool removeDevice(const std::string& path);

    // Queues one input report; the device's handles read it. Waits up to wait for room in a
    // full queue. False when the device is unknown or the queue stayed full.
    bool queueInput(const std::string& path, std::vector<std::uint8_t> report,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Input reports queued and not read yet.
    std::size_t pendingInput(const std::string& path) const;
    // Takes the reports written to the device so far, oldest first.
    std::vector<std::vector<std::uint8_t>> takeOutput(const std::string& path);

    // The device's next read or write fails (answers -1) once; the device stays usable.
    void failNextRead(const std::string& path);
    void failNextWrite(const std::string& path);
    // While set, opening the device fails.
    void refuseOpen(const std::string& path, bool refuse);
    // While set, the device's handles fail every string query.
    void refuseStrings(const std::string& path, bool refuse);

    // How often the device was opened, asked for its strings, and read, since it was added.
    int openCount(const std::string& path) const;
    int stringQueries(const std::string& path) const;
    int readCount(const std::string& path) const;

private:
    struct State;
    class Device;
    std::shared_ptr<State> mState;
};

}  // namespace platform
