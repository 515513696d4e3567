#pragma once

#include <cstdint>
#include <string>

namespace KDX {

// The lines of a middleware watch's system-event log as the feedback archive holds them.
class SystemEvents {
public:
    // "#0005 01.02.2024 10:00:00 : EVT LOGGER : text" and a line feed: the sequence number,
    // the event's local time, the level and module of the module id, and the text, whose
    // line feeds and other control bytes are written as C escapes ("\n", "\x01"), so that
    // every event stays one line.
    static std::string line(std::uint64_t sequenceNumber, std::uint64_t timestamp,
                            std::uint16_t moduleId, const std::string& text);

    // The top 4 bits of a module id: "ERR", "WRN", "EVT", "TRC", else "WTF".
    static const char* levelName(std::uint16_t moduleId);
    // The low 12 bits: the module's name, "<Unknown>" for an id without one.
    static const char* moduleName(std::uint16_t moduleId);
};

}  // namespace KDX
