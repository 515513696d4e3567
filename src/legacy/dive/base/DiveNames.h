#pragma once

#include <iterator>

// The names that dive logs and settings trees carry instead of the device's numbers. The
// texts are part of the stored logs' format, misspellings included.

enum EventTypes {
    EVENT_TYPE_UNKNOW = 0,
    EVENT_TYPE_NOTIFY = 1,
    EVENT_TYPE_WARNING = 2,
    EVENT_TYPE_ALARM = 3,
    EVENT_TYPE_ERROR = 4,
    EVENT_TYPE_TYPES = 5,  // the number of types
};

inline constexpr const char* DIVEEVENTTYPES[] = {"Unknow", "Notify", "Warning",
                                                 "Alarm",  "Error",  "Types"};

inline constexpr const char* DIVEEVENTNAME[] = {
    "Unknow",
    "Custom",
    "Bookmark",
    "Lap",
    "Pause",
    "Safety Stop",
    "Mandatory Safety Stop",
    "Deep Stop",
    "Deco",
    "Ascent Speed",
    "Ceiling Broken",
    "Below Floor",
    "Dive Time",
    "Max.Depth",
    "OLF80%",
    "OLF100%",
    "Air Time",
    "RGBM Dive",
    "Increased Workload",
    "Cold Water",
    "Slow",
    "Dive Violation",
    "Mandatory Safety Stop Broken",
    "Depth",
    "Surface Time",
    "Gas Switch",
    "Gas Available",
    "PO2 High",
    "PO2 Low",
    "Tissue Level",
    "Tissue Overflow",
    "Violated Deep Stop",
    "Below Surface",
    "Wet Outside",
    "Dive Active",
    "Below Wet Activation Depth",
    "Tank Pressure",
    "Low SetPoint",
    "Automatic Low SetPoint",
    "High SetPoint",
    "Automatic High SetPoint",
    "Custom SetPoint",
    "ICD Penalty",
    "SetPoint",
};

// The value of "Diving.DiveMode"; a mode byte a model does not map names index 0.
inline constexpr const char* DiveModes[] = {"Unknow", "Gauge",      "Free",      "Air",
                                            "EAN",    "Nitrox",     "Mixed",     "Trimix",
                                            "CCR",    "CCR Nitrox", "CCR Trimix"};

// The bits 0 to 3 of the CSP state byte.
inline constexpr const char* SNames[] = {"Below Surface", "Wet Outside", "Dive Active",
                                         "Below Wet Activation Depth"};

static_assert(std::size(DIVEEVENTTYPES) == 6 && std::size(DIVEEVENTNAME) == 44 &&
                  std::size(DiveModes) == 11 && std::size(SNames) == 4,
              "name tables hold exactly their entries");
