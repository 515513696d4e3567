// A 1 MB memory read through the NSP task layer, beside the same requests and answers
// exchanged by the scripted device and the NSP host without the task layer, in the same run.
// The ratio of the two chunk rates is the task layer's cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "legacy/device/base/NspTaskRig.h"
#include "legacy/device/base/NspData.h"
#include "legacy/device/nsp/ReadMemory.h"

using namespace devicetest;
using namespace Parley;
using Task::NspData::get32;
using Task::NspData::put32;

namespace {

// The baseline loop splits a pass into kSize / kChunk = 1024 requests. Both benchmarks scale their
// rate by that same quotient, so the two chunks/s figures can be divided.
constexpr uint32_t kBase = 0x100000;
constexpr uint32_t kSize = 1024 * 1024;
constexpr uint32_t kChunk = 1024;

// A device that answers every read from its memory.
void serveMemory(NspRig& rig, const std::vector<uint8_t>& memory) {
    // The script holds `memory` by reference, so the vector must outlive the rig. Both callers
    // declare it before the rig, which is therefore destroyed first.
    rig.peer.script = [&memory](const NspPacket& request) {
        const uint32_t address = get32(request.data);
        const uint32_t count = get32(request.data + 4);
        // An answer repeats the address and count in its first 8 bytes and carries the data after
        // them, so a 1024-byte read has a dataSize of 1032.
        NspPacket answer = NspPeer::answerTo(request);
        put32(answer.data, address);
        put32(answer.data + 4, count);
        // Device addresses start at kBase: 0x100400 reads from index 1024. Requests must stay
        // within the kSize bytes from kBase.
        std::copy(memory.begin() + (address - kBase), memory.begin() + (address - kBase) + count,
                  answer.data + 8);
        answer.dataSize = 8 + count;
        return std::vector<NspPacket>{answer};
    };
}

void BM_ReadMemoryTask(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    const std::vector<uint8_t> memory(kSize, 0x5A);
    NspRig rig;
    serveMemory(rig, memory);
    for (auto _ : state) {
        rig.peer.requests.clear();
        Task::NSP::ReadRam task(kBase, kSize, &rig.device);
        // Set before runTask, so that the task's timing follows the clock of the rig's host.
        task.mpTimer = std::make_shared<Timer>(rig.host->clock.clock());
        if (task.runTask() != Task::TASK_RESULT_OK) state.SkipWithError("read failed");
    }
    state.counters["chunks/s"] =
        benchmark::Counter(double(kSize / kChunk) * state.iterations(), benchmark::Counter::kIsRate);
}

struct Counter {
    uint32_t answers = 0;
};

bool countAnswer(void* context, NspPacket&, std::shared_ptr<NspHost>) {
    ++static_cast<Counter*>(context)->answers;
    return true;
}

void BM_ReadMemoryWithoutTasks(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    const std::vector<uint8_t> memory(kSize, 0x5A);
    NspRig rig;
    serveMemory(rig, memory);
    Counter counter;
    // The handler keeps a pointer to the local `counter`, so it has to be removed before this
    // function returns.
    rig.host->addHandler(NSP_MSG_ID_RAM, &countAnswer, &counter);
    const std::shared_ptr<NspProtocol> nsp = rig.host->getNspLayer();
    for (auto _ : state) {
        rig.peer.requests.clear();
        for (uint32_t done = 0; done < kSize; done += kChunk) {
            NspPacket request;
            request.id = NSP_MSG_ID_RAM;
            request.flags = NSP_FLAG_REQUIRE_ACK;
            request.dataSize = 8;
            put32(request.data, kBase + done);
            put32(request.data + 4, kChunk);
            nsp->transmitPacket(&request, true);
            // Taken after the send, so the loop relies on poll delivering the answer. Waiting for
            // the count to move keeps one request outstanding at a time.
            const uint32_t before = counter.answers;
            while (counter.answers == before) rig.host->poll(5000);
        }
    }
    rig.host->removeHandler(NSP_MSG_ID_RAM);
    state.counters["chunks/s"] =
        benchmark::Counter(double(kSize / kChunk) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ReadMemoryTask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMemoryWithoutTasks)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
