/*
 * Defines the JSON key names once as inline constants, so that the code reading a document and the
 * code writing it use the same spelling.
 */
#pragma once

#include <string>

// Member names of the JSON forms of the binary areas, shared by their converters and the
// legacy device service.
namespace Vellum {

inline const std::string kFieldIDTop = "Top";
inline const std::string kFieldIDCenter = "Center";
inline const std::string kFieldIDBottom = "Bottom";
inline const std::string kCustomModeIDsKey = "CustomModeIDs";
inline const std::string kCustomModeGroupsKey = "CustomModeGroups";
inline const std::string kCustomModesKey = "CustomModes";
inline const std::string kSettingsKey = "Settings";
inline const std::string kDisplaysKey = "Displays";
inline const std::string kTemplateTypeKey = "TemplateType";
inline const std::string kTimestampKey = "Timestamp";
// Joined from the two names above, giving "SettingsTimestamp". The parts must stay defined before
// the joined keys, because these strings are initialised in the order they are written.
inline const std::string kSettingsTimestampKey = kSettingsKey + kTimestampKey;
inline const std::string kDisplaysTimestampKey = kDisplaysKey + kTimestampKey;
inline const std::string kModeIDKey = "CustomModeID";
inline const std::string kIDKey = "ID";
// Groups and display fields share the spelling "ID", while a mode uses "CustomModeID".
inline const std::string kGroupIDKey = kIDKey;
inline const std::string kFieldsKey = "Fields";
inline const std::string kActivityIDKey = "ActivityID";
inline const std::string kNameKey = "Name";
inline const std::string kKelvorAppKey = "KelvorApp";
inline const std::string kBinaryKey = "Binary";
inline const std::string kIndexKey = "Index";

}  // namespace Vellum
