// A middleware watch's system events (numbers and text of its choosing) become lines of the
// feedback archive.
#include <algorithm>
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
    // One line per event, whatever the text holds; a text without control bytes ends it as
    // it stands.
    if (line.empty() || line.back() != '\n' || line[0] != '#') __builtin_trap();
    if (line.find('\n') != line.size() - 1 || line.find('\r') != std::string::npos)
        __builtin_trap();
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (plain && (line.size() < text.size() + 1 ||
                  line.compare(line.size() - 1 - text.size(), text.size(), text) != 0))
        __builtin_trap();
    return 0;
}
