#pragma once

// Editing helpers the sport-mode writes share: members of one mode or group of the sport-mode
// document, and the document read for a write.

#include "core/common/Json.h"
#include "core/kdx/Response.h"

#include <string>
#include <unordered_map>

namespace Vellum {

class SportModeAccess;

namespace SportModes {

using Members = std::unordered_map<std::string, ltjson::Json>;

// Sets the member in place, or appends it when the object lacks it.
void setMember(ltjson::Json::object& object, const std::string& key, ltjson::Json value);
// The stored members in their order, each replaced by the request's namesake; the request's
// other members follow in the order of their names, so that the document reads the same
// however the request was hashed.
ltjson::Json::object merged(const ltjson::Json& stored, const Members& request);
// Why a mode's or group's name cannot be stored on a watch that keeps names in UTF-8 (`utf8`)
// or ISO-8859-1 in at most `nameBytes` bytes; empty when it can.
std::string nameError(const ltjson::Json& name, bool utf8, unsigned char nameBytes);
// The watch's sport-mode document through access.getModes: 200, or the device result's
// answer.
KDX::Response readModes(SportModeAccess& access, const std::string& serial, ltjson::Json& modes);

}  // namespace SportModes
}  // namespace Vellum
