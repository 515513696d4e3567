#pragma once

// Changing or creating one custom mode of a legacy watch: PUT of
// LegacyDevice/SportMode/<serial>/settings/<id> and .../displays/<id>.

#include "core/common/Json.h"
#include "core/kdx/Response.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Vellum {

class SportModeAccess;

namespace SportModes {

// The node calls these with an id other than 0 and the watch's write lock held. Each validates
// the body against the watch's limits (access.findWatch), reads the document with
// access.getModes, builds the changed document and hands it to access.save; success answers
// 200 with the new timestamp (access.now()) as the body.
KDX::Response putSettings(SportModeAccess& access, const std::string& serial, unsigned int id,
                          const ltjson::Json& body);
KDX::Response putDisplays(SportModeAccess& access, const std::string& serial, unsigned int id,
                          const ltjson::Json& body);

// Checks one app of a display and adds its hash to the list unless it is there; error
// receives the text when the app is refused.
bool validateApp(std::vector<unsigned long>& hashes, const ltjson::Json& app, unsigned char maxApps,
                 std::string& error);

}  // namespace SportModes
}  // namespace Vellum
