#pragma once

// Custom-mode stores of the SkyCuff drawn whole, laid out by hand from the image format: for
// the tests of its JSON settings PUT, which must leave every byte but the records it changes.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../support/FakeNspDevice.h"

namespace drawncuff {

using Bytes = std::vector<std::uint8_t>;

struct Record {
    const char* name;
    std::size_t width;
};

// A setting layout the reader knows by its length (after the 16-byte exercise name).
struct Layout {
    const char* name;
    std::vector<Record> records;
};

inline std::vector<Record> words(std::initializer_list<const char*> names) {
    std::vector<Record> records;
    for (const char* name : names) records.push_back({name, 2});
    return records;
}

inline void addIntervals(std::vector<Record>& records) {
    for (int group = 0; group < 3; ++group)
        for (const Record& record :
             {Record{"INT_TIMER_1_FLAGS", 1}, Record{"INT_TIMER_1_TYPE", 1},
              Record{"INT_TIMER_1_MAXLIMIT", 2}, Record{"INT_TIMER_1_MINLIMIT", 2},
              Record{"INT_TIMER_1_PADDING", 2}, Record{"INT_TIMER_1_LEN", 4}})
            records.push_back(record);
}

// The accessory's own, the older one without automatic start and pause, the Wren's and that of
// the other models.
inline const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = [] {
        std::vector<Layout> out;
        const std::vector<Record> plain = words(
            {"ACTIVITYID", "USEHW", "ALTIBAROMODE", "GPSPOWERMODE", "RECORDINGINTERVAL", "AUTOLAP",
             "HRHIGH", "HRLOW", "INTERVALTIMER1", "INTERVALTIMER2", "INTERVALTIMER3"});
        std::vector<Record> cuff = plain;
        for (const char* name : {"AUTOSTART", "AUTOPAUSE"}) cuff.push_back({name, 2});
        out.push_back({"accessory", cuff});
        out.push_back({"plain", plain});
        std::vector<Record> wren = words(
            {"ACTIVITYID", "USEHW", "ALTIBAROMODE", "GPSPOWERMODE", "RECORDINGINTERVAL", "AUTOLAP",
             "HRHIGH", "HRLOW", "AUTOSTART", "AUTOPAUSE", "INT_TIMER_FLAGS", "INT_TIMER_COUNT"});
        addIntervals(wren);
        out.push_back({"Wren", wren});
        std::vector<Record> other =
            words({"ACTIVITYID", "CMIDLOW", "CMIDHIGH", "USEHW", "ALTIBAROMODE", "GPSPOWERMODE",
                   "RECORDINGINTERVAL", "AUTOLAP", "HRHIGH", "HRLOW", "HRLIMITSUSE", "AUTOSTART",
                   "AUTOPAUSE", "AUTOSCROLLING", "INT_TIMER_FLAGS", "INT_TIMER_COUNT"});
        addIntervals(other);
        for (const Record& record :
             words({"BACKLIGHT_MODE", "DISPLAY_INVERT", "NAVIGATION_SELECTION"}))
            other.push_back(record);
        out.push_back({"other models", other});
        return out;
    }();
    return all;
}

inline void put16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline Bytes element(std::uint16_t tag, const Bytes& content) {
    Bytes out;
    put16(out, tag);
    put16(out, static_cast<std::uint32_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline void append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// How the setting records of a store are filled.
enum class Fill { kDrawn, kZero, kTop, kLimits };

struct DrawnCuffStore {
    Bytes store;
    // The first mode's setting records: the offset of each in the store, by name.
    std::map<std::string, std::size_t> records;
    std::string trace;
};

// One to three modes; the first one's settings in a layout drawn from layouts(), the others'
// too or left out; each mode with timestamps, displays (templates 4, 5 and 6, which the reader
// converts, and others it passes over; fields of known types with shortcuts) and rules, or
// without; sometimes sport modes behind the exercise modes, which the accessory does not read.
// Every byte of names, stamps, rules and display types is drawn, and so is every setting
// record, but for rows of their own: seed 0 with every setting record 0, seed 1 with every one
// at its top, and every fourth from seed 2 with heart-rate limits 180 and 90, a sensor word of
// 1 and an AUTOPAUSE of 261.
inline DrawnCuffStore drawCuffStore(unsigned seed) {
    const Fill fill = seed == 0       ? Fill::kZero
                      : seed == 1     ? Fill::kTop
                      : seed % 4 == 2 ? Fill::kLimits
                                      : Fill::kDrawn;
    std::mt19937 random(seed);
    const auto upTo = [&random](std::uint32_t top) {
        return std::uniform_int_distribution<std::uint32_t>(0, top)(random);
    };
    const auto drawnBytes = [&](std::size_t count) {
        Bytes out(count);
        for (auto& byte : out) byte = static_cast<std::uint8_t>(upTo(0xFF));
        return out;
    };
    // Device field types the converter maps to a service id.
    static const std::uint16_t kFields[] = {5, 6, 7, 9, 10, 11, 12, 13, 17, 21, 23, 27, 28, 29, 31};
    static const std::uint16_t kTemplates[] = {0x0104, 0x0105, 0x0106, 0x0100, 0x0111, 0x0122};
    const auto field = [&] { return kFields[upTo(std::size(kFields) - 1)]; };

    DrawnCuffStore drawn;
    const std::size_t modeCount = 1 + upTo(2);
    Bytes modes = element(0x010B, {0x02, 0x00});  // MT_EXERCISE
    std::string firstLayout;
    for (std::size_t m = 0; m < modeCount; ++m) {
        Bytes mode;
        if (m == 0 || upTo(4) != 0) {
            const Layout& layout = layouts()[upTo(layouts().size() - 1)];
            if (m == 0) firstLayout = layout.name;
            Bytes settings = drawnBytes(16);
            for (const Record& record : layout.records) {
                if (m == 0) drawn.records[record.name] = 14 + 4 + 4 + settings.size();
                std::uint32_t value = upTo(0xFFFFFFFF);
                if (fill == Fill::kZero) value = 0;
                if (fill == Fill::kTop) value = 0xFFFFFFFF;
                if (fill == Fill::kLimits) {
                    const std::string name = record.name;
                    if (name == "HRHIGH") value = 180;
                    if (name == "HRLOW") value = 90;
                    if (name == "USEHW") value = 1;
                    if (name == "AUTOPAUSE") value = 261;
                }
                for (std::size_t i = 0; i < record.width; ++i)
                    settings.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
            }
            append(mode, element(0x0102, settings));
        }
        if (upTo(1) == 0) append(mode, element(0x01FF, drawnBytes(8)));
        if (upTo(3) != 0) {
            Bytes displays;
            for (std::size_t d = upTo(3); d > 0; --d) {
                Bytes setting;
                put16(setting, kTemplates[upTo(std::size(kTemplates) - 1)]);
                // The typed form, its type drawn, which the accessory skips as well.
                if (upTo(2) == 0) put16(setting, upTo(3));
                Bytes display = element(0x0107, setting);
                for (std::size_t f = 0, fields = upTo(4); f < fields; ++f) {
                    Bytes content;
                    put16(content, static_cast<std::uint32_t>(f));
                    put16(content, field());
                    Bytes item = element(0x0109, content);
                    for (std::size_t s = upTo(3); s > 0; --s) {
                        Bytes shortcut;
                        put16(shortcut, field());
                        append(item, element(0x010A, shortcut));
                    }
                    append(display, element(0x0108, item));
                }
                append(displays, element(0x0106, display));
            }
            append(mode, element(0x0105, displays));
        }
        if (upTo(1) == 0) {
            Bytes rules;
            for (std::size_t r = upTo(3); r > 0; --r) append(rules, element(0x010D, drawnBytes(6)));
            append(mode, element(0x010C, rules));
        }
        append(modes, element(0x0101, mode));
    }
    Bytes custom = element(0x0100, modes);
    if (upTo(3) == 0) {
        Bytes sport;
        Bytes activity;
        put16(activity, upTo(0xFFFF));
        append(sport, element(0x0213, activity));
        append(sport, element(0x0214, {0x00, 0x00}));
        append(custom, element(0x0200, element(0x0210, sport)));
    }
    drawn.store = element(0x0003, custom);
    drawn.trace = "seed " + std::to_string(seed) + ", " + std::to_string(modeCount) +
                  " mode(s), the first in the " + firstLayout + " layout";
    return drawn;
}

// The accessory as its shipped catalogue row gives it: automatic start and pause, no display
// types.
inline std::unique_ptr<legacysupport::FakeNspDevice> fakeCuff() {
    auto device = std::make_unique<legacysupport::FakeNspDevice>("SkyCuff", 1, 6, 18);
    device->setClassName("SkyCuffDevice");
    device->setOptionsXml(
        "<options><legacy><no_exercise_display_type>true</no_exercise_display_type>"
        "<no_swimming>true</no_swimming></legacy><custommodeconfig><autostart>true"
        "</autostart><autopause>true</autopause></custommodeconfig></options>");
    return device;
}

}  // namespace drawncuff
