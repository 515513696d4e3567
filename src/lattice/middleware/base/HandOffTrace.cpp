/*
 * Collects time stamps in a preallocated array and writes them out as text when the process ends.
 * Every stamp goes through one recorder, which claims an array index atomically and then fills
 * that record. The recorder's destructor saves the records, so nothing reaches the disk while
 * frames are being handled.
 */
#include "lattice/middleware/base/HandOffTrace.h"

#ifdef KDX_LATTICE_HANDOFF_TRACE

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace lattice {

namespace handoff {

namespace {

struct Record {
    std::int64_t ns;
    std::uint16_t requestId;
    std::uint8_t step;
    std::uint8_t messageType;
};

// Enough for well over 10 000 round trips; later stamps are dropped.
constexpr std::uint32_t kCapacity = 1u << 20;

class Recorder {
public:
    Recorder() : mRecords(std::make_unique<Record[]>(kCapacity)) {}
    ~Recorder() { write(); }

    void add(Step step, std::uint8_t messageType, std::uint16_t requestId) {
        // Each caller gets an index of its own, so records are filled without a lock. The counter
        // keeps rising once the array is full, which is why write() clamps it.
        const std::uint32_t index = mNext.fetch_add(1, std::memory_order_relaxed);
        if (index >= kCapacity) {
            return;
        }
        // The clock is read after the index is claimed, so neighbouring records from different
        // threads can be slightly out of time order.
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        mRecords[index] = {std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                           requestId, step, messageType};
    }

private:
    void write() {
        const char* folder = std::getenv("KDX_LATTICE_HANDOFF_TRACE");
        if (folder == nullptr || *folder == '\0') {
            return;
        }
        // Named by this process's first stamp, which no other process shares.
        const std::uint32_t count = std::min(mNext.load(), kCapacity);
        const std::string path = std::string(folder) + "/handoff-" +
                                 std::to_string(count > 0 ? mRecords[0].ns : 0) + ".txt";
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            return;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const Record& r = mRecords[i];
            std::fprintf(file, "%lld %u %u %u\n", static_cast<long long>(r.ns),
                         static_cast<unsigned>(r.step), static_cast<unsigned>(r.messageType),
                         static_cast<unsigned>(r.requestId));
        }
        std::fclose(file);
    }

    std::unique_ptr<Record[]> mRecords;
    std::atomic<std::uint32_t> mNext{0};
};

Recorder& recorder() {
    // Built at the first stamp: a process that never stamps neither allocates the array nor writes
    // a file.
    static Recorder sRecorder;
    return sRecorder;
}

}  // namespace

void stamp(Step step, std::uint8_t messageType, std::uint16_t requestId) {
    recorder().add(step, messageType, requestId);
}

// Reads up to frame[5], so the header must be complete. The id is little-endian: bytes 0x34, 0x12
// give 0x1234.
void stampFrame(Step step, const std::uint8_t* frame) {
    // Header: start byte, 24 bits whose low five are the message type, then the request id.
    stamp(step, static_cast<std::uint8_t>(frame[1] & 0x1F),
          static_cast<std::uint16_t>(frame[4] | frame[5] << 8));
}

}  // namespace handoff

}  // namespace lattice

#endif
