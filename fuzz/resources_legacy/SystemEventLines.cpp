// A middleware watch's system events (numbers and text of its choosing) become lines of the
// feedback archive.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "resources/legacy/SystemEvents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 0;
    std::uint16_t module = 0;
    constexpr std::size_t kFixed = sizeof sequence + sizeof timestamp + sizeof module;
    if (size < kFixed) return 0;
    std::memcpy(&sequence, data, sizeof sequence);
    std::memcpy(&timestamp, data + sizeof sequence, sizeof timestamp);
    std::memcpy(&module, data + sizeof sequence + sizeof timestamp, sizeof module);
    const std::string text(reinterpret_cast<const char*>(data) + kFixed, size - kFixed);
    const std::string line = KDX::SystemEvents::line(sequence, timestamp, module, text);
    // A line that ends in the event's text.
    if (line.empty() || line.back() != '\n' || line[0] != '#') __builtin_trap();
    if (line.compare(line.size() - 1 - text.size(), text.size(), text) != 0) __builtin_trap();
    return 0;
}
