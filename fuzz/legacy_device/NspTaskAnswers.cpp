// Runs one NSP task, chosen by the first input byte, against a host that answers each of its
// polls with a packet whose header fields and data the input chooses. Each answer is handed to
// the task exactly as the host hands device packets on. When the input runs out the device
// falls silent, so every task ends by its time-out if not before; a fake clock makes the waits
// take no time. First bytes from 0xA0 run the KFL operations of an NSP end device and the
// handler of the watch's own requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "NspKflOperations.h"
#include "NspTransferTaskMakers.h"
#include "SerialTaskAnswers.h"
#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspSystemTasks.h"
#include "legacy/device/nsp/EraseMemory.h"
#include "legacy/device/nsp/NspClockTasks.h"
#include "legacy/device/nsp/NspDisplayTasks.h"
#include "legacy/device/nsp/NspFirmwareTasks.h"
#include "legacy/device/nsp/NspSessionTasks.h"
#include "legacy/device/nsp/NspSettingsFileTasks.h"
#include "legacy/device/nsp/NspStatusTask.h"
#include "legacy/device/nsp/QueryDevice.h"
#include "legacy/device/nsp/ReadMemory.h"
#include "legacy/device/nsp/WriteMemory.h"
#include "legacy/parley/base/PortBase.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KDX_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KDX_FUZZ_ASAN 1
#endif
#ifdef KDX_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace Parley;

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
};

// Keeps the last request the task sent, so that answers may echo its fields.
class RequestPort : public PortBase {
public:
    RequestPort() : PortBase(nullptr) {}
    bool configure() override { return true; }
    bool write(const std::uint8_t* data, unsigned length, unsigned* written) override {
        if (length >= kNspHeaderSize) last.readFrom(data);
        if (written) *written = length;
        return true;
    }
    bool read(std::uint8_t*, unsigned, unsigned* received) override {
        if (received) *received = 0;
        return true;
    }
    NspHeader last;
};

class AnsweringHost : public NspHost {
public:
    AnsweringHost(Input& input, std::shared_ptr<RequestPort> port) : mInput(input), mPort(port) {}

    int poll(unsigned timeout) override {
        mNow += timeout;
        if (mInput.empty()) return 0;
        const std::uint8_t mode = mInput.byte();
        if (mode == 0xFF) return -static_cast<int>(mInput.byte() % 5);  // a host failure
        auto packet = std::make_unique<NspPacket>();
        const NspHeader& request = mPort->last;
        packet->flags = mInput.byte();
        packet->errorFlags = mInput.byte();
        packet->id = (mode & 1) ? request.id : mInput.byte();
        packet->subId = (mode & 2) ? request.subId : mInput.byte();
        packet->packetNumber = (mode & 4) ? request.packetNumber : mInput.word();
        const std::size_t wanted = mInput.word() % (kNspMaxDataSize + 1);
        std::size_t held = 0;
        while (held < wanted && !mInput.empty()) packet->data[held++] = mInput.byte();
        packet->dataSize = static_cast<std::uint32_t>(held);
#ifdef KDX_FUZZ_ASAN
        // Whatever lies past the answer's data must never be read.
        ASAN_POISON_MEMORY_REGION(packet->data + held, kNspMaxDataSize - held);
#endif
        routePacket(*packet);
#ifdef KDX_FUZZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(packet->data + held, kNspMaxDataSize - held);
#endif
        return 0;
    }

    Timer::Clock clock() {
        return [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mNow));
        };
    }

private:
    Input& mInput;
    std::shared_ptr<RequestPort> mPort;
    std::int64_t mNow = 1000000000;
};

using serialfuzz::FuzzDevice;

using Make = std::function<std::unique_ptr<Task::DeviceTask>(EndDevice*)>;

const std::vector<std::uint8_t>& payload() {
    static const std::vector<std::uint8_t> bytes(3000, 0x5A);
    return bytes;
}

const std::vector<Make>& tasks() {
    using namespace Task::NSP;
    static const std::vector<Make> all = {
        [](EndDevice* d) { return std::make_unique<ReadRam>(0x1000, 2500, d); },
        [](EndDevice* d) { return std::make_unique<ReadExtFlash>(0xFFFFFF00u, 600, d); },
        [](EndDevice* d) {
            return std::make_unique<WriteEeprom>(0x200, payload().data(), 2100, d);
        },
        [](EndDevice* d) { return std::make_unique<EraseExtFlash>(0, 4096, d); },
        [](EndDevice* d) { return std::make_unique<QueryDevice>(d); },
        [](EndDevice* d) { return std::make_unique<IsAlive>(d); },
        [](EndDevice* d) {
            static const std::uint8_t code[16] = {1, 2, 3};
            return std::make_unique<Login>(code, d);
        },
        [](EndDevice* d) { return std::make_unique<Logout>(d); },
        [](EndDevice* d) { return std::make_unique<AppStatus>(NSP_MSG_ID_APP_CUSTOM, 38, d); },
        [](EndDevice* d) { return std::make_unique<GetBatteryStatus>(d); },
        [](EndDevice* d) { return std::make_unique<SetTime>(boost::posix_time::hours(13), d); },
        [](EndDevice* d) { return std::make_unique<GetTime>(d); },
        [](EndDevice* d) {
            return std::make_unique<SetDate>(boost::gregorian::date(2023, 2, 28), d);
        },
        [](EndDevice* d) { return std::make_unique<GetDate>(d); },
        [](EndDevice* d) { return std::make_unique<CaptureDisplay>(d); },
        [](EndDevice* d) { return std::make_unique<ReleaseDisplay>(d); },
        [](EndDevice* d) { return std::make_unique<ReverseDisplay>(d); },
        [](EndDevice* d) {
            return std::make_unique<WriteDisplay>(payload().data(), 8, 20, 16, 3, d);
        },
        [](EndDevice* d) {
            return std::make_unique<FirmwareUploadStart>(payload().data(), 100, d);
        },
        [](EndDevice* d) {
            return std::make_unique<FirmwareV3UploadStart>(payload().data(), 100, d);
        },
        [](EndDevice* d) {
            return std::make_unique<FirmwareUploadData>(payload().data(), 1000, d);
        },
        [](EndDevice* d) { return std::make_unique<FirmwareMessage>("update", d); },
        [](EndDevice* d) { return std::make_unique<FirmwareUploadFinished>(d); },
        [](EndDevice* d) { return std::make_unique<SystemReset>(d); },
        [](EndDevice* d) { return std::make_unique<SystemUpdateMode>(d); },
        [](EndDevice* d) { return std::make_unique<SystemStartApp>(d); },
        [](EndDevice* d) { return std::make_unique<SettingsWrite>("a=1", d); },
        [](EndDevice* d) { return std::make_unique<SettingsRead>(d); },
    };
    static const std::vector<Make> withTransfers = [] {
        std::vector<Make> list = all;
        for (const Make& make : nsptransfers::nspTransferTasks()) list.push_back(make);
        return list;
    }();
    return withTransfers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The task logs every packet; the lines would cost more than the run.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR), true);
    (void)quiet;
    if (size < 2) return 0;
    // A first byte from 0xC0 up picks the CSP and ACW tasks.
    if (data[0] >= 0xC0) {
        serialfuzz::runSerialTask(data + 1, size - 1);
        return 0;
    }
    Input input{data, size};
    if (data[0] >= 0xA0) {
        input.byte();
        auto port = std::make_shared<RequestPort>();
        auto nsp = std::make_shared<NspProtocol>();
        port->setUpperLayer(nsp);
        nsp->setLowerLayer(port);
        auto host = std::make_shared<AnsweringHost>(input, port);
        host->initForPort(port);
        nspkfl::runKflOperation(input, host, host->clock(),
                                [](NspRequestHandler& handler, NspPacket& packet) {
#ifdef KDX_FUZZ_ASAN
                                    ASAN_POISON_MEMORY_REGION(packet.data + packet.dataSize,
                                                              kNspMaxDataSize - packet.dataSize);
#endif
                                    handler.processPacket(packet);
#ifdef KDX_FUZZ_ASAN
                                    ASAN_UNPOISON_MEMORY_REGION(packet.data + packet.dataSize,
                                                                kNspMaxDataSize - packet.dataSize);
#endif
                                });
        host->releasePort();
        port->setUpperLayer(nullptr);
        nsp->setLowerLayer(nullptr);
        return 0;
    }
    const std::size_t which = input.byte() % tasks().size();
    const std::uint8_t sizeChoice = input.byte();
    const std::uint32_t maxDataSize = sizeChoice == 0 ? 0 : (sizeChoice == 1 ? 4096 : 1024);

    auto port = std::make_shared<RequestPort>();
    auto nsp = std::make_shared<NspProtocol>();
    port->setUpperLayer(nsp);
    nsp->setLowerLayer(port);
    auto host = std::make_shared<AnsweringHost>(input, port);
    host->initForPort(port);
    {
        FuzzDevice device(host, maxDataSize);
        std::unique_ptr<Task::DeviceTask> task = tasks()[which](&device);
        task->mpTimer = std::make_shared<Timer>(host->clock());
        try {
            task->runTask();
        } catch (const std::exception&) {
            // A date answer that is no calendar date leaves the task this way.
        }
    }
    host->releasePort();
    port->setUpperLayer(nullptr);
    nsp->setLowerLayer(nullptr);
    return 0;
}
