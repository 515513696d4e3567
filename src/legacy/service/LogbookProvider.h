#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "legacy/device/base/DeviceResult.h"

namespace ltjson {
class Json;
}

namespace Vellum {

class LogbookListener;

// The logbook of a connected legacy device, by serial (empty: the current device). The
// logbook resource holds the service only through this.
class LogbookProvider {
public:
    using NewMoveHandler = std::function<void(const std::string& serial)>;

    virtual ~LogbookProvider() = default;

    virtual bool initLogbook(const std::string& serial, LogbookListener& listener) = 0;
    virtual DeviceResult getLogbook(const std::string& serial, const ltjson::Json& parameters,
                                    std::string& out) = 0;
    // `second` may be null.
    virtual DeviceResult getLogEntry(const std::string& serial, std::uint32_t logId,
                                     std::ostream& out, std::ostream* second) = 0;
    virtual DeviceResult getSyncedState(const std::string& serial, std::uint32_t logId,
                                        bool& synced) = 0;
    virtual DeviceResult putSyncedState(const std::string& serial, std::uint32_t logId,
                                        bool synced) = 0;
    virtual DeviceResult putAllSynced(const std::string& serial) = 0;
    virtual void setNewMoveNotificationHandler(NewMoveHandler) {}
};

}  // namespace Vellum
