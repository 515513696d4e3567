#pragma once

// Live and peak heap bytes of a benchmark program. It replaces the program's operator new and
// delete, so only one source file of a benchmark may include it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace heapcount {

inline std::atomic<std::int64_t> gLive{0};
inline std::atomic<std::int64_t> gPeak{0};
// Every block carries its size in front of it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

inline void* countedNew(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    const std::int64_t live = gLive.fetch_add(static_cast<std::int64_t>(size)) + size;
    std::int64_t peak = gPeak.load();
    while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
    }
    return block + kHeader;
}

inline void countedDelete(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    gLive.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block)));
    std::free(block);
}

// Starts a measurement: the peak restarts from what is live now, which is returned.
inline std::int64_t startPeak() {
    const std::int64_t before = gLive.load();
    gPeak = before;
    return before;
}

// The most heap held beyond `before` since startPeak.
inline std::int64_t peakSince(std::int64_t before) { return gPeak.load() - before; }

}  // namespace heapcount

void* operator new(std::size_t size) { return heapcount::countedNew(size); }
void* operator new[](std::size_t size) { return heapcount::countedNew(size); }
void operator delete(void* p) noexcept { heapcount::countedDelete(p); }
void operator delete[](void* p) noexcept { heapcount::countedDelete(p); }
void operator delete(void* p, std::size_t) noexcept { heapcount::countedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { heapcount::countedDelete(p); }
