/*
 * Builds the data a simulated accessory serves: its identity, its settings and its custom modes as
 * one nested binary image. The image is made from the inside out, because an element's length
 * stands before its content: fields go into displays, displays into modes, and modes into the
 * outer element. install puts the settings and an image with the one starting mode on a watch; the
 * identity is only returned, for the caller to use.
 */
#include "SimSkyCuff.h"

#include <cstddef>
#include <initializer_list>

#include "SimBytes.h"
#include "SimWatch.h"

namespace legacysim {

namespace {

// BXml tags of the custom-mode image.
constexpr std::uint16_t kDeviceCustom = 0x0003;
constexpr std::uint16_t kExerciseModes = 0x0100;
constexpr std::uint16_t kMode = 0x0101;
constexpr std::uint16_t kSetting = 0x0102;
constexpr std::uint16_t kDisplays = 0x0105;
constexpr std::uint16_t kDisplay = 0x0106;
constexpr std::uint16_t kDisplaySetting = 0x0107;
constexpr std::uint16_t kField = 0x0108;
constexpr std::uint16_t kFieldSetting = 0x0109;
constexpr std::uint16_t kFieldShortcut = 0x010A;
constexpr std::uint16_t kModesType = 0x010B;
constexpr std::uint16_t kExerciseType = 0x0002;  // MT_EXERCISE
constexpr std::size_t kNameSize = 16;
constexpr std::uint16_t kNoShortcut = 0xFFFE;

// A tag, the content's length and the content.
Bytes element(std::uint16_t tag, const Bytes& content) {
    // The length counts the content alone, not the 4 bytes of tag and length before it, and must
    // fit 16 bits. A display setting with one word has length 2 and takes 6 bytes.
    Bytes out;
    put16(out, tag);
    put16(out, static_cast<std::uint16_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes words(std::initializer_list<std::uint16_t> values) {
    Bytes out;
    for (const std::uint16_t value : values) put16(out, value);
    return out;
}

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

Bytes settingsElement(const SimSkyCuff::Mode& mode) {
    // The name cut to its field and padded with zeros.
    Bytes content(mode.name.begin(), mode.name.end());
    // Resizing both cuts and pads, so the words after the name start at byte 16 whatever its
    // length. Their order is the layout: they carry no tags of their own.
    content.resize(kNameSize, 0);
    append(content, words({mode.activityId, mode.useHw, mode.altiBaroMode, mode.gpsPowerMode,
                           mode.recordingInterval, mode.autoLap, mode.hrHigh, mode.hrLow,
                           mode.intervalTimer[0], mode.intervalTimer[1], mode.intervalTimer[2],
                           mode.autoStart, mode.autoPause}));
    return element(kSetting, content);
}

Bytes displayElement(const SimSkyCuff::Display& display) {
    // The template alone, as its value number: the accessory knows no display types.
    Bytes content = element(kDisplaySetting, words({display.templateId}));
    for (std::size_t i = 0; i < display.fields.size(); ++i) {
        const SimSkyCuff::Field& field = display.fields[i];
        Bytes fieldContent =
            element(kFieldSetting, words({static_cast<std::uint16_t>(i), field.type}));
        for (const std::uint16_t shortcut : field.shortcuts)
            append(fieldContent, element(kFieldShortcut, words({shortcut})));
        append(content, element(kField, fieldContent));
    }
    return element(kDisplay, content);
}

}  // namespace

SimIdentity SimSkyCuff::identity(const std::string& serial) {
    SimIdentity id;
    id.name = "SkyCuff";
    id.serial = serial;
    id.sw[0] = 1;
    id.sw[1] = 6;
    id.sw[2] = 18;
    id.hw[0] = 66;  // of the Wren family
    id.hw[1] = 0;
    id.hw[2] = 0;
    return id;
}

Bytes SimSkyCuff::settings(std::uint8_t tonesMode) {
    Bytes out(kSettingsSize, 0);
    out[kTonesMode] = tonesMode;
    return out;
}

Bytes SimSkyCuff::customModes(const std::vector<Mode>& modes) {
    // The type element comes once, ahead of the modes, and is there even when the list is empty.
    Bytes content = element(kModesType, words({kExerciseType}));
    for (const Mode& mode : modes) {
        Bytes displays;
        for (const Display& display : mode.displays) append(displays, displayElement(display));
        // A mode without rules has no rules element.
        Bytes modeContent = settingsElement(mode);
        // A mode without displays still gets this element, with length 0.
        append(modeContent, element(kDisplays, displays));
        append(content, element(kMode, modeContent));
    }
    return element(kDeviceCustom, element(kExerciseModes, content));
}

SimSkyCuff::Mode SimSkyCuff::firstMode() {
    Mode mode;
    mode.name = "Run";
    mode.activityId = 3;
    mode.altiBaroMode = 2;
    mode.gpsPowerMode = 1;
    mode.recordingInterval = 10;
    mode.autoLap = 800;
    mode.autoStart = 1;
    mode.autoPause = 2;
    // Each entry is a template and its fields, and each field a type and its shortcuts.
    // kNoShortcut is written out like the other shortcuts, so it counts as an element of its own.
    mode.displays = {
        {0x0101, {{0x15, {}}, {0x16, {}}, {0x05, {}}}},
        {0x0111, {{0x08, {}}, {0x08, {}}, {0x00, {0x10, 0x01, kNoShortcut}}}},
        {0x0123, {{0x08, {}}, {0x28, {}}, {0x00, {0x10, 0x08, 0x01, kNoShortcut}}}},
        {0x0122, {{0x18, {}}, {0x19, {}}, {0x00, {0x32, 0x1A, 0x10}}}},
        {0x0150, {}},
    };
    return mode;
}

void SimSkyCuff::install(SimWatch& watch, const std::string& realSerial) {
    watch.setRealSerial(realSerial);
    watch.setSettings(settings(1));
    watch.setCustomModes(customModes({firstMode()}));
}

}  // namespace legacysim
