#pragma once

// Member names of the sport-mode document as the watch drivers exchange it and as the
// sport-mode resource answers it; the custom-modes converter uses the same words.

namespace Vellum {
namespace SportModeKeys {

inline constexpr const char* kCustomModesKey = "CustomModes";
inline constexpr const char* kCustomModeGroupsKey = "CustomModeGroups";
inline constexpr const char* kCustomModeIDsKey = "CustomModeIDs";
inline constexpr const char* kModeIDKey = "CustomModeID";
inline constexpr const char* kIDKey = "ID";
inline constexpr const char* kGroupIDKey = "ID";
inline constexpr const char* kSettingsKey = "Settings";
inline constexpr const char* kDisplaysKey = "Displays";
inline constexpr const char* kTimestampKey = "Timestamp";
inline constexpr const char* kSettingsTimestampKey = "SettingsTimestamp";
inline constexpr const char* kDisplaysTimestampKey = "DisplaysTimestamp";
inline constexpr const char* kFieldsKey = "Fields";
inline constexpr const char* kFieldIDBottom = "Bottom";
inline constexpr const char* kActivityIDKey = "ActivityID";
inline constexpr const char* kNameKey = "Name";
inline constexpr const char* kKelvorAppKey = "KelvorApp";
inline constexpr const char* kBinaryKey = "Binary";

}  // namespace SportModeKeys
}  // namespace Vellum
