#pragma once

#include "SimFraming.h"
#include "SimNspDevice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace legacysim {

class SimWatch;

// The GPS accessory as the catalogue's "SkyCuff" rows expect it: it names itself "SkyCuff",
// answers the 70-byte settings structure of its firmware and keeps its custom modes as one
// BXml image in a store of their own (11/14 to 11/17), laid out as the accessory's firmware
// reads it: a settings element of 42 bytes (a 16-byte name and 13 words, with three interval
// timer words and neither mode ids nor heart-rate limit use) and each display's template as
// its bare 2-byte number, with no display type. It keeps no POIs and no routes.
class SimSkyCuff {
public:
    static constexpr std::size_t kSettingsSize = 70;
    static constexpr std::size_t kTonesMode = 26;

    struct Field {
        std::uint16_t type;
        std::vector<std::uint16_t> shortcuts;  // the shortcuts' field types
    };
    struct Display {
        std::uint16_t templateId;   // PID_RUNNER_GPS_TEMPLATE_*: 0x0100 and on
        std::vector<Field> fields;  // top to bottom
    };
    struct Mode {
        std::string name;  // at most 16 bytes of ISO-8859
        std::uint16_t activityId = 3;
        std::uint16_t useHw = 0;
        std::uint16_t altiBaroMode = 0;
        std::uint16_t gpsPowerMode = 1;
        std::uint16_t recordingInterval = 1;
        std::uint16_t autoLap = 0;
        std::uint16_t hrHigh = 0;
        std::uint16_t hrLow = 0;
        std::uint16_t intervalTimer[3] = {0, 0, 0};
        std::uint16_t autoStart = 0;
        std::uint16_t autoPause = 0;  // minutes
        std::vector<Display> displays;
    };

    // The accessory's identity on the firmware the shipped "SkyCuff" rows take; the serial is
    // the caller's.
    static SimIdentity identity(const std::string& serial);
    // The settings structure with the tones mode at byte 26 and zeros elsewhere.
    static Bytes settings(std::uint8_t tonesMode);
    // The custom-mode image of `modes`, in the accessory's layout.
    static Bytes customModes(const std::vector<Mode>& modes);
    // The mode the accessory starts with: "Run" (activity 3), autostart on, autopause after
    // 2 minutes, the user's display of template 1 (0x0101, three fields) and the fixed
    // displays behind it (compass, mils compass, navigation and map).
    static Mode firstMode();

    // Serves all of it on `watch`: real serial, settings (tones mode 1) and the store with
    // `firstMode()`.
    static void install(SimWatch& watch, const std::string& realSerial);
};

}  // namespace legacysim
