#pragma once

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "resources/legacy/SportModeLimits.h"

#include <cstdint>
#include <string>

namespace Vellum {

// What the sport-mode writes reach of the node LegacyDevice/SportMode. The node calls a write
// with the watch's write lock held, so that the document a write reads with getModes is still
// the watch's when the write saves its change.
class SportModeAccess {
public:
    struct Watch {
        SportModeLimits limits;  // of the watch's model
        bool utf8 = false;       // whether the watch takes names in UTF-8
    };

    virtual ~SportModeAccess() = default;

    // The connected watch with the serial; false when the device service is gone or no
    // connected watch has the serial (the writes answer 500 "Device not found").
    virtual bool findWatch(const std::string& serial, Watch& watch) = 0;
    // The watch's sport-mode document {"CustomModes", "CustomModeGroups"}, from the store while
    // the watch's areas are unchanged; a DeviceResult (DEVICE_RESULT_OK on success).
    virtual int getModes(const std::string& serial, ltjson::Json& document) = 0;
    // Writes the changed document (to the watch, or in store-only mode to the store only):
    // 200 with an empty body on success, else the answer to give unchanged.
    virtual KDX::Response save(const std::string& serial, const ltjson::Json& document) = 0;
    // The time the writes stamp: whole seconds since 1970-01-01 UTC.
    virtual std::uint32_t now() const = 0;
};

}  // namespace Vellum
