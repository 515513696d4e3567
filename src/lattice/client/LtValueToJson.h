#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/common/Json.h"

namespace lattice {
class Value;
}

namespace ltclient {

class MetadataContainer;

// The member under which a converted value is returned, and the name a single unnamed request
// parameter goes by.
extern const char* const KDX_FAKE_RETURN_VALUE_NAME;  // "Content"
extern const char* const KDX_FAKE_PARAMETER_NAME;     // "KDX::Value"

// A device's value as {"Content": json}; no member for no value and for a byte stream. The
// container names structure properties. False (out untouched) when a structure cannot be
// read even after its layouts are recalculated; its data type is then dropped from the
// container so that it is fetched again.
bool ltValueToJson(const lattice::Value& value, std::shared_ptr<MetadataContainer> container,
                   std::unordered_map<std::string, ltjson::Json>& out);

}  // namespace ltclient
