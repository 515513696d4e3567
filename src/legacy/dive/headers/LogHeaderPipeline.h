#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "legacy/model/base/StructMap.h"
#include "legacy/model/containers/LogContainer.h"

class DiveAbs;
class DiveLog;

namespace Vellum {
class LogArray;
}

// The steps that every CSP model's log-header parser shares: read the layout, fill the header
// container from the model's table, settle date, surface time, dive mode, conservatism,
// altitude and surface pressure, let the model add its own keys, tissues and gases, hand the
// header to the log and set the walk up for the record configurations that follow it.
class LogHeaderPipeline {
public:
    // Where a layout keeps the fields the shared steps read, counted from the header's first
    // byte (the tag).
    struct Layout {
        std::uint16_t size;      // the header's own bytes: what the parser consumes
        std::uint16_t readSize;  // bytes read and required in the log, at least `size`
        const Parley::Serialization::StructMap* table;
        std::uint16_t startDate;     // u16 year, then month, day, hour, minute, second
        std::uint16_t surfaceHours;  // the minutes byte follows
        std::uint16_t diveMode;
        std::uint16_t conservatism;
        std::uint16_t altitude;
        std::uint16_t surfacePressure;
        std::uint16_t alarmFlags;  // four bytes
        std::uint16_t startState;
        std::uint16_t recordCount;
        std::uint16_t sampleInterval;
        const std::uint8_t* modeIndexes;  // dive mode code -> index of DiveModes
        std::size_t modeCount;            // codes from here on name index 0
        // What the older layouts do otherwise: fewer alarm flag bytes, the conservatism as
        // stored, the altitude class as stored, no surface pressure.
        int startTime = -1;  // hour, minute, second; -1: right after the date
        int alarmFlagCount = 4;
        int conservatismOffset = 2;
        bool altitudeClasses = true;
        bool surfacePressureField = true;
    };

    // What a model's own steps read and fill.
    struct Parts {
        const std::uint8_t* bytes;  // the layout's readSize bytes
        DiveLog& log;
        std::uint8_t modeIndex;
        std::shared_ptr<Vellum::LogContainer> header;
        std::shared_ptr<Vellum::LogContainer> entry;  // one gas entry, reused for each
        std::shared_ptr<Vellum::LogArray> gases;
        std::shared_ptr<Vellum::LogContainer> startTissue;
        std::shared_ptr<Vellum::LogContainer> endTissue;

        std::uint16_t word(std::size_t at) const;
        // Appends a copy of the entry to the gases.
        void appendEntry();
        // Appends `count` compartment pressures (hPa words `stride` bytes apart from `at`) as
        // integers in Pa under `key` of `tissue`.
        void setPressures(Vellum::LogContainer& tissue, const std::string& key, std::size_t at,
                          int count, std::size_t stride) const;
    };
    using ModelSteps = std::function<void(Parts&)>;

    // The header at ring offset `offset` with `length` log bytes left: the header's size plus
    // the record configurations' bytes, or 0 when the log is too short or the records are
    // refused (the header and opening events are in the log by then).
    static std::uint16_t parse(DiveAbs& device, std::uint16_t offset, std::uint16_t length,
                               DiveLog& log, const Layout& layout, const ModelSteps& steps);

    // The 32-bit tag at the header's start, as the ring holds it.
    static std::uint32_t readTag(const DiveAbs& device, std::uint16_t offset);
    // The ERROR line of a tag the model does not know; `expected` is the model's first tag.
    static void logInvalidTag(std::uint32_t tag, std::uint32_t expected);

    // The mixture that carries the used tank pressure: of the `count` 6-byte slots (state,
    // O2, He, ...) whose state is from 1 to `lastState` (listed and not off), the one with
    // the most helium, the first of equals; a slot must beat `floor` as well as the earlier
    // ones to displace the first. -1 when no slot is active, with an INFO line when the
    // pressure was `measured`.
    static int usedPressureMixture(const std::uint8_t* slots, int count, std::uint8_t lastState,
                                   int floor, bool measured);
};
