// Runs one NSP task, chosen by the first input byte, against the answering host of
// NspAnsweringHost.h, whose answers the rest of the input chooses. First bytes from 0xA0 run the
// KFL operations of an NSP end device and the handler of the watch's own requests.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "NspAnsweringHost.h"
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
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"

using namespace Parley;
using nspfuzz::Input;

namespace {

using serialfuzz::FuzzDevice;

using Make = std::function<std::unique_ptr<Task::DeviceTask>(EndDevice*)>;

// Tasks get a bare pointer into this vector, so it is static and outlives the maker that passed
// it. The longest use below is WriteEeprom's 2100 bytes; a task that takes more than 3000 needs a
// longer vector.
const std::vector<std::uint8_t>& payload() {
    static const std::vector<std::uint8_t> bytes(3000, 0x5A);
    return bytes;
}

// The position in this list is what the first input byte selects, so inserting or reordering
// entries changes which task a stored input runs.
const std::vector<Make>& tasks() {
    using namespace Task::NSP;
    // The addresses and sizes are picked for their edges. ReadExtFlash starts 256 bytes below the
    // top of the 32-bit range and asks for 600, so its range runs 344 bytes past 0xFFFFFFFF. The
    // 2500 and 2100 byte transfers are more than twice the data size of 1024 that most inputs give
    // the device.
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
            // Static because the task runs after this lambda has returned. The thirteen bytes not
            // listed are zero.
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
    // Built once, on the first call: the 28 tasks above, then the transfer makers in their own
    // order. Index 28 is therefore SettingsLoad, and the whole list has 50 entries.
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
    // One byte picks the kind of run and the next one is a choice within it. With exactly two
    // bytes the device gives no answers at all.
    if (size < 2) return 0;
    // A first byte from 0xC0 up picks the CSP and ACW tasks.
    if (data[0] >= 0xC0) {
        // The selecting byte is dropped, so all values from 0xC0 up act alike and the next byte
        // picks the task.
        serialfuzz::runSerialTask(data + 1, size - 1);
        return 0;
    }
    Input input{data, size};
    if (data[0] >= 0xA0) {
        // Skips the selecting byte, so that runKflOperation reads its choice from the second one.
        input.byte();
        nspfuzz::AnsweringStack stack(input);
        nspkfl::runKflOperation(
            input, stack.host, stack.host->clock(),
            [](NspRequestHandler& handler, NspPacket& packet) {
                // runKflOperation keeps dataSize at or below kNspMaxDataSize, so the subtraction
                // cannot wrap. The packet is a local of its loop, so the poison has to be lifted
                // before that stack space is used again.
                KDX_NSP_POISON(packet.data + packet.dataSize, kNspMaxDataSize - packet.dataSize);
                handler.processPacket(packet);
                KDX_NSP_UNPOISON(packet.data + packet.dataSize, kNspMaxDataSize - packet.dataSize);
            });
        return 0;
    }
    // First bytes reach 0x9F here, which covers all 50 tasks: 28 and 78 both give SettingsLoad.
    const std::size_t which = input.byte() % tasks().size();
    const std::uint8_t sizeChoice = input.byte();
    // 0 and 4096 are the unusual sizes, each reached by one value of the byte; the other 254
    // values give 1024.
    const std::uint32_t maxDataSize = sizeChoice == 0 ? 0 : (sizeChoice == 1 ? 4096 : 1024);

    nspfuzz::AnsweringStack stack(input);
    {
        // The inner block destroys the task first, then the device it points to, and both before
        // the stack is taken apart.
        FuzzDevice device(stack.host, maxDataSize);
        std::unique_ptr<Task::DeviceTask> task = tasks()[which](&device);
        // Has to be set before runTask. The clock reads the host's own time, which moves only by
        // the time-outs passed to poll, so a silent device uses up the task's wait at once. It
        // refers to the host by plain pointer and must not be called after the stack is gone.
        task->mpTimer = std::make_shared<Timer>(stack.host->clock());
        try {
            task->runTask();
        } catch (const std::exception&) {
            // A date answer that is no calendar date leaves the task this way.
        }
    }
    return 0;
}
