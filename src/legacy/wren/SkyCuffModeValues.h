#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "platform/json/Value.h"

class NspEndDevice;

// The six values of the first custom mode that the SkyCuff's JSON settings carry beside
// "Audio", and how a settings PUT puts them into the custom-mode store it read: the records of
// the values it changes are rewritten in the bytes read, and no other byte is touched, so that
// the displays, rules, stamps, other modes and layouts this service does not write go back as
// the accessory keeps them.
namespace SkyCuffModeValues {

// The JSON keys, in the order the view gives them.
extern const char* const kKeys[6];
// Where the converter's tree holds the first custom mode's settings.
constexpr const char* kFirstMode = "custom_modes.custom_mode.settings";

// The view of the first custom mode's `settings` (kFirstMode of the converter's tree): the six
// keys, each inserted or overwritten in `settings`.
void show(const boost::property_tree::ptree& mode, sjson::Object& settings);

// A value that a PUT gives otherwise than the view shows it, as its record takes it.
struct Change {
    const char* key;     // the JSON key
    const char* record;  // the setting record of the store that keeps it
    std::int64_t value;  // the record's value, as the JSON's save rule makes it
};

// The values of `settings` that the first mode's `mode` would show otherwise once saved by the
// JSON's save rule. A value that would show as the view shows it now (the 5 shown for a stored
// AUTOPAUSE of 261, or 261 itself) is no change, so its record keeps every bit. Throws
// std::out_of_range for a number beyond 32 bits, and the JSON's type error for a value of
// another kind.
std::vector<Change> changes(const boost::property_tree::ptree& mode, const sjson::Object& settings);

// Rewrites, in `store` (the custom-mode store of `device` as read, kCustomModeImageSize
// bytes, of which `modes` is the converter's tree), the first mode's records of `changes`, and
// nothing else. False, with `store` as it was and `refused` naming the value, where that cannot
// be done: the first mode does not start the image, no record of it keeps the value where the
// accessory reads it (the record absent, or past its container), the record is too narrow for
// the value, or the store would not read back as `modes` with that value.
bool place(NspEndDevice* device, const boost::property_tree::ptree& modes,
           const std::vector<Change>& changes, std::vector<std::uint8_t>& store,
           std::string& refused);

}  // namespace SkyCuffModeValues
