// The CSP and ACW tasks for the task fuzz target: one task, chosen by the input, runs against
// a host that answers each of its polls with a packet whose fields and data the input chooses,
// handed to the task as the real host routes device packets. When the input runs out the
// device falls silent, so every task ends by its budget if not before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "legacy/device/acw/AcwProfileTasks.h"
#include "legacy/device/acw/AcwReadMemory.h"
#include "legacy/device/acw/AcwWriteEnable.h"
#include "legacy/device/acw/AcwWriteMemory.h"
#include "legacy/device/csp/CspClockTask.h"
#include "legacy/device/csp/CspCommandTask.h"
#include "legacy/device/csp/CspHistoryTasks.h"
#include "legacy/device/csp/CspMixtureTasks.h"
#include "legacy/device/csp/CspQueryDevice.h"
#include "legacy/device/csp/CspReadMemory.h"
#include "legacy/device/csp/CspSettingsTasks.h"
#include "legacy/device/csp/CspWriteMemory.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "legacy/parley/base/PortBase.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KDX_SERIAL_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Clang answers __has_feature and GCC defines this macro. If both tests hold, the second
// definition is allowed because its text is the same.
#define KDX_SERIAL_FUZZ_ASAN 1
#endif
#ifdef KDX_SERIAL_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define KDX_SERIAL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define KDX_SERIAL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Without the sanitizer the arguments are still evaluated and discarded, so a variable computed
// only for these calls raises no unused warning.
#define KDX_SERIAL_POISON(address, size) ((void)(address), (void)(size))
#define KDX_SERIAL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace serialfuzz {

// A cursor over the input that the host shares by reference with its creator: each byte is used
// once, first for the choices, then for the answers.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    // Past the end this gives 0 and stays where it is, so a loop that reads until the input is
    // used up has to test empty() instead of the value.
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

// Keeps the last request frame the task wrote, so that answers may echo it.
class RequestPort : public Parley::PortBase {
public:
    RequestPort() : PortBase(nullptr) {}
    bool configure() override { return true; }
    bool write(const std::uint8_t* data, unsigned length, unsigned* written) override {
        // Copied, since the frame belongs to the caller. Each write replaces the one before, so
        // answers echo only the latest.
        last.assign(data, data + length);
        if (written) *written = length;
        return true;
    }
    // Reports success with nothing received: answers do not come through the port but from the
    // host's poll, by routePacket.
    bool read(std::uint8_t*, unsigned, unsigned* received) override {
        if (received) *received = 0;
        return true;
    }
    // Gives 0 beyond the frame's end and also before the first write, so an echo never reads
    // outside it.
    std::uint8_t lastByte(std::size_t i) const { return i < last.size() ? last[i] : 0; }
    std::vector<std::uint8_t> last;
};

// Time moves only by the waits the task asks for.
struct FakeTime {
    // In milliseconds. Only the hosts' poll moves it.
    std::int64_t now = 1000000000;
    Timer::Clock clock() {
        // Captures this, so the FakeTime must outlive every timer built on the clock. It lives in
        // the host, which runOn keeps until the task is gone.
        return [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now));
        };
    }
};

// Mode bits: 1 the request's id, 2 a second header byte of 0, 4 data that start with the
// request's address bytes.
class CspAnsweringHost : public Parley::CspHost {
public:
    CspAnsweringHost(Input& input, std::shared_ptr<RequestPort> port)
        : mInput(input), mPort(port) {}

    int poll(unsigned timeout) override {
        // Moves on before anything else, also when no answer follows; otherwise a task facing a
        // silent device would never see its time-out pass.
        time.now += timeout;
        if (mInput.empty()) return 0;
        const std::uint8_t mode = mInput.byte();
        // Gives 0 to -4: the bytes 0xFF 0x07 return -2, while 0xFF 0x05 return 0, the same as a
        // poll without an answer.
        if (mode == 0xFF) return -static_cast<int>(mInput.byte() % 5);
        auto packet = std::make_unique<Parley::CspPacket>();
        packet->id = (mode & 1) ? mPort->lastByte(0) : mInput.byte();
        packet->spare = (mode & 2) ? 0 : mInput.byte();
        const std::size_t wanted = mInput.byte();
        std::size_t held = 0;
        // The echoed bytes count towards wanted. With mode 4 and a count of 6, two come from bytes
        // 3 and 4 of the request and four from the input; with a count of 1 only one is echoed.
        if (mode & 4)
            while (held < 2 && held < wanted) {
                packet->data[held] = mPort->lastByte(3 + held);
                ++held;
            }
        while (held < wanted && !mInput.empty()) packet->data[held++] = mInput.byte();
        // The length is what was really filled in, not what was wanted, so an answer cut short by
        // the input's end is still consistent. held is at most 255 and fits the byte.
        packet->length = static_cast<std::uint8_t>(held);
        const std::size_t rest = sizeof(packet->data) - held;
        // The poison lasts only while routePacket runs, so it catches reads made during that call,
        // and it is lifted before the packet's memory is given back.
        KDX_SERIAL_POISON(packet->data + held, rest);
        routePacket(*packet);
        KDX_SERIAL_UNPOISON(packet->data + held, rest);
        return 0;
    }

    FakeTime time;

private:
    Input& mInput;
    std::shared_ptr<RequestPort> mPort;
};

// Mode bits: 1 the request's command, 2 the request's address bytes, 8 the host's empty copy
// after the answer. The count byte is the input's, also above the 34 bytes a packet holds.
class AcwAnsweringHost : public Parley::AcwHost {
public:
    AcwAnsweringHost(Input& input, std::shared_ptr<RequestPort> port)
        : mInput(input), mPort(port) {}

    // Works as the CSP host's poll does, with the same clock step, silence and failure codes, but
    // the packet's length may disagree with its data.
    int poll(unsigned timeout) override {
        time.now += timeout;
        if (mInput.empty()) return 0;
        const std::uint8_t mode = mInput.byte();
        if (mode == 0xFF) return -static_cast<int>(mInput.byte() % 5);
        Parley::AcwPacket packet;
        packet.command = (mode & 1) ? mPort->lastByte(0) : mInput.byte();
        packet.addressHigh = (mode & 2) ? mPort->lastByte(1) : mInput.byte();
        packet.addressLow = (mode & 2) ? mPort->lastByte(2) : mInput.byte();
        // Kept as the input gives it. With 200 here, held below stops at the size of the data area
        // while the packet still announces 200.
        packet.length = mInput.byte();
        // The layer stores every byte a reply announces, as far as its data area reaches; the
        // input's end gives zeros.
        std::size_t held = 0;
        while (held < packet.length && held < sizeof(packet.data))
            packet.data[held++] = mInput.byte();
        const std::size_t rest = sizeof(packet.data) - held;
        KDX_SERIAL_POISON(packet.data + held, rest);
        routePacket(packet);
        // Has to come before the copy below: after an answer of length 0 the poisoned region
        // starts at data[0], which the copy writes.
        KDX_SERIAL_UNPOISON(packet.data + held, rest);
        // A second packet within the same poll, with the address of the first, no length, and the
        // command repeated as its first data byte.
        if (mode & 8) {
            packet.length = 0;
            packet.data[0] = packet.command;
            routePacket(packet);
        }
        return 0;
    }

    FakeTime time;

private:
    Input& mInput;
    std::shared_ptr<RequestPort> mPort;
};

// The end device every fuzzed task runs on, NSP and serial alike.
class FuzzDevice : public EndDevice {
public:
    FuzzDevice(std::shared_ptr<Parley::ProtocolHost> host, std::uint32_t maxDataSize)
        : EndDevice(std::move(host)) {
        // The size comes from the input by way of the caller and is set here directly, as no query
        // fills it in.
        mMaxDataSize = maxDataSize;
    }
    // Succeeds without any traffic, so it takes no answers from the input.
    bool queryDevice() override { return true; }
    std::string getName() override { return "fuzz"; }
    std::string getSerialNumber() override { return "0"; }
    std::string getClassName() override { return "FuzzDevice"; }
    std::string getDeviceFamily() override { return "fuzz"; }
};

using Make = std::function<std::unique_ptr<Task::DeviceTask>(EndDevice*)>;

inline const std::uint8_t* payload() {
    // Static, so the pointer stays valid after the maker returns. Tasks that read more than 1000
    // bytes from it need a longer vector.
    static const std::vector<std::uint8_t> bytes(1000, 0x3C);
    return bytes.data();
}

// The namespace is opened inside the function because the CSP and ACW tasks share names such as
// ReadEeprom and WriteEeprom.
inline const std::vector<Make>& cspTasks() {
    using namespace Task::CSP;
    // ReadRam starts 16 bytes below the end of the 16-bit range and asks for 300, so it crosses
    // 0xFFFF. ReadEeprom's 700 bytes exceed the 120 and 240 that most inputs give as the data
    // size.
    static const std::vector<Make> all = {
        [](EndDevice* d) { return std::make_unique<ReadEeprom>(0x0100, 700, d); },
        [](EndDevice* d) { return std::make_unique<ReadRam>(0xFFF0, 300, d); },
        [](EndDevice* d) { return std::make_unique<WriteEeprom>(0x10, payload(), 500, d); },
        [](EndDevice* d) { return std::make_unique<Task::CspCommandTask>(32, d); },
        [](EndDevice* d) { return std::make_unique<QueryDevice>(d); },
        [](EndDevice* d) { return std::make_unique<ReadAlarms>(1, 4, d); },
        [](EndDevice* d) { return std::make_unique<WriteAlarms>(0, payload(), 4, d); },
        [](EndDevice* d) { return std::make_unique<ReadTissueCalcSetting>(2, 1, d); },
        [](EndDevice* d) { return std::make_unique<WriteTissueCalcSetting>(0, payload(), 3, d); },
        [](EndDevice* d) { return std::make_unique<ReadSetPoint>(8, d); },
        [](EndDevice* d) { return std::make_unique<WriteSetPoint>(payload(), 8, d); },
        [](EndDevice* d) { return std::make_unique<ReadOcMixtures>(40, d); },
        [](EndDevice* d) { return std::make_unique<ReadCcMixtures>(2, d); },
        [](EndDevice* d) { return std::make_unique<WriteOcMixtures>(payload(), 60, d); },
        [](EndDevice* d) { return std::make_unique<WriteCcMixtures>(payload(), 255, d); },
        [](EndDevice* d) { return std::make_unique<WriteDiveMode>(1, d); },
        [](EndDevice* d) {
            return std::make_unique<SetDateAndTime>(boost::gregorian::date(2014, 3, 9),
                                                    boost::posix_time::time_duration(17, 5, 42), d);
        },
        [](EndDevice* d) { return std::make_unique<ClearHistMaxDep>(d); },
        [](EndDevice* d) { return std::make_unique<ClearHistFreeDive>(15, 4, d); },
    };
    return all;
}

inline const std::vector<Make>& acwTasks() {
    using namespace Task::ACW;
    // Gives the profile tasks the int they take. Static, so the lambdas name it without a capture
    // and it is still there when the task runs.
    static int unused = 0;
    static const std::vector<Make> all = {
        [](EndDevice* d) { return std::make_unique<ReadEeprom>(0x0100, 100, d); },
        [](EndDevice* d) { return std::make_unique<ReadRam>(0, 30, d); },
        [](EndDevice* d) { return std::make_unique<WriteEeprom>(0x200, payload(), 60, d); },
        [](EndDevice* d) { return std::make_unique<WriteEnable>(d); },
        [](EndDevice* d) { return std::make_unique<ReadFirstProfile>(unused, d); },
        [](EndDevice* d) { return std::make_unique<ReadNextProfile>(unused, d); },
    };
    return all;
}

// Host needs a constructor from the input and the port, and a public time member; Layer is the
// protocol that goes with it. The order is fixed: link port and layer, attach the host, run the
// task, then undo it all.
template <typename Host, typename Layer>
void runOn(Input& input, std::size_t which, std::uint32_t maxDataSize,
           const std::vector<Make>& tasks) {
    auto port = std::make_shared<RequestPort>();
    auto layer = std::make_shared<Layer>();
    port->setUpperLayer(layer);
    layer->setLowerLayer(port);
    auto host = std::make_shared<Host>(input, port);
    host->initForPort(port);
    {
        // The block ends the task and then the device while the host is still attached to its
        // port.
        FuzzDevice device(host, maxDataSize);
        std::unique_ptr<Task::DeviceTask> task = tasks[which % tasks.size()](&device);
        // Replaces the timer before the task starts, so that its waits are measured in the host's
        // fake time.
        task->mpTimer = std::make_shared<Timer>(host->time.clock());
        try {
            task->runTask();
        } catch (const std::exception&) {
        }
    }
    host->releasePort();
    // Port and layer were each given the other as a shared pointer; clearing both links keeps them
    // from holding each other alive after the run.
    port->setUpperLayer(nullptr);
    layer->setLowerLayer(nullptr);
}

// The input after the byte that chose the CSP and ACW tasks: the task, the device's maximum
// data size, then the answers.
inline void runSerialTask(const std::uint8_t* data, std::size_t size) {
    // An absent byte reads as 0, so an input that ends after the task choice runs with a data size
    // of 0 and a silent device.
    Input input{data, size};
    const std::size_t which = input.byte();
    const std::uint8_t sizeChoice = input.byte();
    // 0, 1 and 2 select the sizes 0, 4096 and 120; from 3 up it is 240.
    const std::uint32_t maxDataSize =
        sizeChoice == 0 ? 0 : (sizeChoice == 1 ? 4096 : (sizeChoice == 2 ? 120 : 240));
    const std::size_t total = cspTasks().size() + acwTasks().size();
    // One index runs over both lists, 19 CSP tasks and then 6 ACW ones. A byte of 45 gives 45 % 25
    // = 20, which is ACW entry 1, ReadRam. The test also keeps the subtraction in the other branch
    // from wrapping.
    if (which % total < cspTasks().size())
        runOn<CspAnsweringHost, Parley::CspProtocol>(input, which % total, maxDataSize, cspTasks());
    else
        runOn<AcwAnsweringHost, Parley::AcwProtocol>(input, which % total - cspTasks().size(),
                                                     maxDataSize, acwTasks());
}

}  // namespace serialfuzz
