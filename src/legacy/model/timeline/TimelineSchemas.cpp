/*
 * Holds the JSON schema texts that timeline data is checked against and hands them out as strings.
 * The rules for a sample are written once; the move schema is put together around that same text,
 * so a change to them reaches both. The head and tail of the move schema are fragments that become
 * valid JSON only with a complete schema between them. Nothing is parsed here, so a slip in the
 * JSON shows up only when a schema is loaded. Each string is built on the first call and then
 * shared by reference.
 */
#include "legacy/model/timeline/TimelineSchemas.h"

namespace Vellum {

namespace {

// Values are in SI units as the timeline carries them: hertz, kelvin, radians, metres,
// seconds, metres per second, joules.
const char* const kSampleSchema = R"JSON({
"type": "object",
"properties": {
 "Source": {"type": "string"},
 "TimeISO8601": {"type": "string",
  "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}.[0-9]{3}(\\+|-)[0-1][0-9]:[0-9]{2}$"},
 "Attributes": {
  "type": "object",
  "properties": {
   "kelvor/kfl": {
    "type": "object",
    "properties": {
     "Sample": {
      "type": "object",
      "properties": {
       "Cadence": {"type": ["number", "null"], "minimum": 0, "maximum": 16.67},
       "HR": {"type": ["number", "null"], "minimum": 0, "maximum": 4.23},
       "Altitude": {"type": ["number", "null"], "minimum": -40000, "maximum": 40000},
       "Distance": {"type": ["number", "null"]},
       "GPSAltitude": {"type": ["number", "null"]},
       "Speed": {"type": ["number", "null"]},
       "EHPE": {"type": ["number", "null"], "minimum": 0},
       "EPOC": {"type": ["number", "null"], "minimum": 0},
       "SeaLevelPressure": {"type": ["number", "null"], "minimum": 0},
       "SwimmingPace": {"type": ["number", "null"], "minimum": 0},
       "SwimmingStrokeRate": {"type": ["number", "null"], "minimum": 0},
       "SwimmingSWOLF": {"type": ["number", "null"], "minimum": 0},
       "EnergyConsumption": {"type": ["number", "null"], "minimum": 0, "maximum": 69780},
       "Latitude": {"type": ["number", "null"], "minimum": -1.5708, "maximum": 1.5708},
       "Longitude": {"type": ["number", "null"], "minimum": -3.1416, "maximum": 6.2832},
       "Power": {"type": ["number", "null"], "minimum": 0, "maximum": 2000},
       "StepCount": {"type": ["number", "null"], "minimum": 0, "maximum": 999999},
       "SwimmingStrokeCount": {"type": ["integer", "null"], "minimum": 0},
       "SwimmingStrokeType": {"type": ["integer", "null"], "minimum": 0},
       "Temperature": {"type": ["number", "null"], "minimum": 173.15, "maximum": 373.15},
       "VerticalSpeed": {"type": ["number", "null"], "minimum": -59, "maximum": 59},
       "AppsData": {"type": "array", "items": {"type": "object", "properties": {
        "AppData": {"type": "object", "required": ["AppNumber"], "properties": {
         "AppNumber": {"type": "integer"}, "Value": {"type": "number"}}}}}},
       "Satellites": {"type": "array", "items": {"type": "object", "properties": {
        "Satellite": {"type": "object", "properties": {
         "SV": {"type": "integer"},
         "Type": {"type": ["string", "null"]},
         "Number": {"type": "integer"},
         "SNR": {"type": ["number", "null"]},
         "Ephemeris": {"type": ["boolean", "null"]},
         "CodeLocked": {"type": ["boolean", "null"]},
         "Custom": {"type": ["string", "null"]}}}}}},
       "Events": {"type": "array", "items": {"anyOf": [
        {"type": "object", "required": ["Lap"], "properties": {"Lap": {"type": "object",
         "required": ["Type"], "properties": {"Type": {"type": "string"}}}}},
        {"type": "object", "required": ["Pause"], "properties": {"Pause": {"type": "object",
         "required": ["State"], "properties": {"State": {"type": "boolean"}}}}},
        {"type": "object", "required": ["Activity"], "properties": {"Activity": {"type": "object",
         "properties": {"ActivityType": {"type": "integer", "minimum": 1, "maximum": 99},
          "Type": {"type": "string"}, "Name": {"type": "string"},
          "CustomModeId": {"type": "string"}}}}},
        {"type": "object", "required": ["Swimming"], "properties": {"Swimming": {"type": "object",
         "required": ["Type"], "properties": {"Type": {"type": "string"},
          "PrevPoolLengthStrokes": {"type": "integer"},
          "PrevPoolLengthStyle": {"type": "string"},
          "ClassificationVector": {"type": "array", "minItems": 4, "maxItems": 4,
           "items": {"type": "object", "properties": {
            "Item": {"type": "integer", "minimum": 0}}}}}}}},
        {"type": "object", "required": ["Interval"], "properties": {"Interval": {"type": "object",
         "required": ["Type"], "properties": {"Type": {"type": "string"},
          "Target": {"type": "string"}, "MinValue": {"type": "number"},
          "MaxValue": {"type": "number"}, "TextValue": {"type": "string"}}}}},
        {"type": "object", "required": ["Altitude"], "properties": {"Altitude": {"type": "object",
         "required": ["Source", "AltitudeOffset", "PressureOffset"], "properties": {
          "Source": {"enum": ["GPS", "Pressure", "Other"]},
          "AltitudeOffset": {"type": "number"}, "PressureOffset": {"type": "number"}}}}},
        {"type": "object", "required": ["VerticalLap"], "properties": {"VerticalLap": {
         "type": "object", "required": ["Type"], "properties": {
          "Type": {"enum": ["Downhill", "Flat", "Uphill", "Unknown"]}}}}},
        {"type": "object", "required": ["State"], "properties": {"State": {"type": "object"}}},
        {"type": "object", "required": ["Notify"], "properties": {"Notify": {"type": "object"}}},
        {"type": "object", "required": ["Warning"], "properties": {"Warning": {"type": "object"}}},
        {"type": "object", "required": ["Alarm"], "properties": {"Alarm": {"type": "object"}}},
        {"type": "object", "required": ["Error"], "properties": {"Error": {"type": "object"}}},
        {"type": "object", "required": ["Distance"], "properties": {"Distance": {"type": "object"}}},
        {"type": "object", "required": ["Bookmark"], "properties": {"Bookmark": {"type": "object"}}},
        {"type": "object", "required": ["Cadence"], "properties": {"Cadence": {"type": "object"}}},
        {"type": "object", "required": ["GasSwitch"], "properties": {"GasSwitch": {"type": "object"}}},
        {"type": "object", "required": ["SetPoint"], "properties": {"SetPoint": {"type": "object"}}},
        {"type": "object", "required": ["WayPoint"], "properties": {"WayPoint": {"type": "object"}}},
        {"type": "object", "required": ["DiveTimer"], "properties": {"DiveTimer": {"type": "object"}}},
        {"type": "object", "required": ["StateOfRecoveryEstimated"], "properties": {
         "StateOfRecoveryEstimated": {"type": "object"}}},
        {"type": "object", "required": ["SleepQualityEstimated"], "properties": {
         "SleepQualityEstimated": {"type": "object"}}},
        {"type": "object", "required": ["ActivityPerformanceEstimated"], "properties": {
         "ActivityPerformanceEstimated": {"type": "object"}}},
        {"type": "object", "required": ["RecoveryTime"], "properties": {
         "RecoveryTime": {"type": "object"}}},
        {"type": "object", "required": ["DailyActivity"], "properties": {
         "DailyActivity": {"type": "object"}}}
       ]}}
      }
     },
     "Header": {
      "type": "object",
      "required": ["ActivityType", "DateTime"],
      "properties": {
       "Activity": {"type": ["string", "null"]},
       "Notes": {"type": ["string", "null"]},
       "ActivityType": {"type": "integer", "minimum": 1, "maximum": 99},
       "DateTime": {"type": "string",
        "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}.[0-9]{3}(\\+|-)[0-1][0-9]:[0-9]{2}$"},
       "Altitude": {"type": ["object", "null"], "properties": {
        "Min": {"type": ["number", "null"], "minimum": -1000, "maximum": 15000},
        "Max": {"type": ["number", "null"], "minimum": -1000, "maximum": 15000}}},
       "Apps": {"type": "array", "items": {"type": "object", "properties": {
        "App": {"type": "object", "properties": {"AppId": {"type": "integer"}}}}}},
       "Ascent": {"type": ["number", "null"]},
       "Descent": {"type": ["number", "null"]},
       "DownhillCount": {"type": ["number", "null"]},
       "DownhillDescent": {"type": ["number", "null"]},
       "DownhillMaxDescent": {"type": ["number", "null"]},
       "DownhillDistance": {"type": ["number", "null"]},
       "DownhillMaxLength": {"type": ["number", "null"]},
       "DownhillDuration": {"type": ["number", "null"]},
       "AscentTime": {"type": ["number", "null"], "minimum": 0},
       "DescentTime": {"type": ["number", "null"], "minimum": 0},
       "Duration": {"type": ["number", "null"], "minimum": 0},
       "PauseDuration": {"type": ["number", "null"], "minimum": 0},
       "RecoveryTime": {"type": ["number", "null"], "minimum": 0},
       "Cadence": {"type": ["object", "null"], "properties": {
        "Avg": {"type": "number", "minimum": 0, "maximum": 16.67},
        "Max": {"type": "number", "minimum": 0, "maximum": 16.67}}},
       "Device": {"type": ["object", "null"], "properties": {
        "Name": {"type": "string"}, "SerialNumber": {"type": "string"}}},
       "Distance": {"type": ["number", "null"], "minimum": 0, "maximum": 99999000},
       "DownhillGrade": {"type": ["object", "null"], "properties": {
        "Avg": {"type": ["number", "null"]}, "Max": {"type": ["number", "null"]}}},
       "DownhillSpeed": {"type": ["object", "null"], "properties": {
        "Avg": {"type": ["number", "null"]}, "Max": {"type": ["number", "null"]}}},
       "Energy": {"type": ["number", "null"], "minimum": 0, "maximum": 1255200000},
       "Feeling": {"type": ["integer", "null"], "minimum": 1, "maximum": 5},
       "HR": {"type": ["object", "null"], "properties": {
        "Avg": {"type": "number", "minimum": 0, "maximum": 4.23},
        "Max": {"type": "number", "minimum": 0, "maximum": 4.23},
        "Min": {"type": "number", "minimum": 0, "maximum": 4.23}}},
       "MoveType": {"type": ["integer", "null"]},
       "PeakTrainingEffect": {"type": ["number", "null"], "minimum": 1, "maximum": 5},
       "Power": {"type": ["object", "null"], "properties": {
        "Avg": {"type": "number", "minimum": 0, "maximum": 2000},
        "Max": {"type": "number", "minimum": 0, "maximum": 2000}}},
       "Speed": {"type": ["object", "null"], "properties": {
        "Avg": {"type": "number", "minimum": 0, "maximum": 556},
        "Max": {"type": "number", "minimum": 0, "maximum": 556}}},
       "Temperature": {"type": ["object", "null"], "properties": {
        "Max": {"type": "number", "minimum": 173.15, "maximum": 373.15},
        "Min": {"type": "number", "minimum": 173.15, "maximum": 373.15}}},
       "Ventilation": {"type": ["object", "null"], "properties": {
        "Max": {"type": "number"}, "Min": {"type": "number"}, "Avg": {"type": "number"}}},
       "VO2": {"type": ["object", "null"], "properties": {
        "Max": {"type": "number"}, "Min": {"type": "number"}, "Avg": {"type": "number"}}}
      }
     },
     "R-R": {"type": "object", "properties": {"IBI": {"type": "array",
      "items": {"type": "integer"}}}, "additionalProperties": false},
     "Windows": {"type": "array", "items": {"type": "object"}}
    },
    "additionalProperties": false
   }
  },
  "additionalProperties": false
 }
},
"additionalProperties": false
})JSON";

// Stops right after the items keyword, so the text that follows must be one complete JSON value.
// Three objects are still open at its end, the root, its properties and Samples, and kMoveTail
// closes them. Samples is in no required list, so a move without it passes, as does one with an
// empty array.
const char* const kMoveHead = R"JSON({
"$schema": "http://json-schema.org/draft-04/schema#",
"title": "Move",
"description": "Kelvor Timeline Move JSON definition",
"type": "object",
"properties": {
 "Samples": {"type": "array", "items": )JSON";

// The first brace closes Samples, the second closes properties, and the last one closes the root.
// additionalProperties has to stand between the second and the last: one brace earlier it would
// name a member of the move instead of refusing unknown members.
const char* const kMoveTail = R"JSON(}
},
"additionalProperties": false
})JSON";

}  // namespace

// Unknown members are refused at the root, in Attributes, in kelvor/kfl and in R-R. Sample and
// Header have no such rule, so a new quantity there passes unchecked until it gets an entry. An
// empty object passes as a sample, while a Header needs both ActivityType and DateTime. Where the
// type allows null, a null passes whatever the minimum and maximum, as these apply to numbers
// alone. The time patterns want three digits of milliseconds and a numeric offset such as +02:00;
// a time ending in Z is refused.
const std::string& timelineSampleSchema() {
    // The limits in the text hold for SI units, so a value in everyday units can fail. HR ends at
    // 4.23 Hz, about 254 beats per minute: a rate of 150 beats per minute must arrive as 150 / 60
    // = 2.5, and a plain 150 is refused. Temperature spans 173.15 to 373.15 K, which is -100 to
    // 100 degrees Celsius. Longitude runs from -3.1416 to 6.2832 rad, so both the -180 to 180 and
    // the 0 to 360 degree conventions fit.
    static const std::string text = kSampleSchema;
    // Each item of Events must match at least one anyOf branch, and every branch requires its own
    // member name, so an event with none of the listed names fails the sample. Some kinds are
    // checked inside as well: a Pause with a boolean State passes, an empty Pause does not.
    // Others, such as Alarm, only have to be objects. A new kind of event therefore needs a branch
    // of its own.
    return text;
}

// The sample text is pasted in as the items schema, so a sample at any position is held to the
// same rules as one checked alone, and one failing sample fails the whole move. The head names
// draft 4, the draft ValidatorBase parses with, so the two have to change together.
const std::string& moveSchema() {
    // kMoveHead and kMoveTail are plain character pointers, which cannot be added to each other;
    // the std::string between them turns both additions into concatenation. The static is
    // initialised once even if several threads make the first call together, and the nested call
    // completes its own static before this one.
    static const std::string text = kMoveHead + timelineSampleSchema() + kMoveTail;
    // The reference is to the static, so it outlives the call, and later calls return the same
    // object without joining the text again.
    return text;
}

}  // namespace Vellum
