/*
 * Lays out a dive profile in reading order and, as a separate step, reverses it into the order the
 * device transmits, so a test can take either form.
 */
#include "AcwProfileBuilder.h"

#include <algorithm>

namespace legacysim {

Bytes AcwProfileBuilder::profile(const Head& h, const Bytes& samples, const End& end,
                                 std::size_t headSize, std::size_t endSize) {
    Bytes p = {h.surfaceMinutes, h.surfaceHours, h.number,  h.interval,    h.flags,
               h.startPressure,  h.oxygen,       h.oxygen2, h.temperature, h.year,
               h.month,          h.day,          h.hour,    h.minute};
    // A headSize below 14 cuts head bytes off instead of padding, and the samples then start that
    // much earlier; the tail behaves the same below 5.
    p.resize(headSize, 0);
    p.insert(p.end(), samples.begin(), samples.end());
    Bytes tail = {kEndMark, end.maxDepthTemperature, end.endTemperature, end.endPressure,
                  end.maxOlf};
    tail.resize(endSize, 0);
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

Bytes AcwProfileBuilder::sysData(std::uint8_t headSize, std::uint8_t endSize,
                                 std::uint8_t recordingInterval) {
    return {0x01, 0x02, recordingInterval, 0, headSize, endSize, 0x03, 0x04, 0x05, 0x06, 0};
}

Bytes AcwProfileBuilder::newestFirst(const Bytes& profile) {
    return Bytes(profile.rbegin(), profile.rend());
}

}  // namespace legacysim
