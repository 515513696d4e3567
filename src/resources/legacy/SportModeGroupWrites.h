#pragma once

// Creating, changing and deleting the sport-mode groups of a legacy watch:
// POST, PUT and DEL of LegacyDevice/SportMode/<serial>/groups/<id>.

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "resources/legacy/SportModeDocument.h"

#include <string>

namespace Vellum {

class SportModeAccess;

namespace SportModes {

// The node calls these with an id other than 0 and the watch's write lock held. Each reads
// the document with access.getModes, builds the changed document and hands it to
// access.save; the answers are those of the group writes (400, 403, 500 or the device
// result's status with its text).
KDX::Response postGroup(SportModeAccess& access, const std::string& serial, unsigned int id,
                        const ltjson::Json& body);
KDX::Response putGroup(SportModeAccess& access, const std::string& serial, unsigned int id,
                       const ltjson::Json& body);
KDX::Response delGroup(SportModeAccess& access, const std::string& serial, unsigned int id);

// The group a body carries, from {"Settings": {"CustomModeGroups": [group]}} or the body's own
// members; false when the envelope holds two or more groups.
bool getGroupFromBody(const ltjson::Json& body, Members& group);
// Checks name length, "CustomModeIDs" and "ID" against the path id; error receives the text.
bool validateGroup(bool utf8, const Members& group, int id, unsigned char nameBytes,
                   bool multisportsAllowed, std::string& error);
// Whether some custom mode of the document has that "CustomModeID".
bool modeExists(const ltjson::Json& document, int id);

}  // namespace SportModes
}  // namespace Vellum
