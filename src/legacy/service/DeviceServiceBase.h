#pragma once

#include <memory>
#include <string>

class EndDevice;
class TarnDevice;
class MoaDevice;
class TamarDevice;

namespace ltjson {
class Json;
}

namespace Vellum {

// How the legacy-device resources reach a connected device by its serial: a typed lookup of
// its driver and thin calls into the driver that log a failure and answer the driver's
// DeviceResult (DEVICE_RESULT_NOT_FOUND when no connected device of the needed class has the
// serial; out-arguments are then left untouched). The service supplies the lookup.
class DeviceServiceBase {
public:
    virtual ~DeviceServiceBase() = default;

    // The driver of the connected device with that serial; empty when there is none.
    virtual std::shared_ptr<EndDevice> getDevice(const std::string& serial) const = 0;
    virtual std::shared_ptr<TarnDevice> getTarnDevice(const std::string& serial) const;
    virtual int getRoutes(const std::string& serial, ltjson::Json& routes) const;
    virtual int putRoutes(const std::string& serial, const ltjson::Json& routes,
                          std::string& checksum) const;
    virtual int getPOIs(const std::string& serial, ltjson::Json& points) const;
    virtual int putPOIs(const std::string& serial, const ltjson::Json& points) const;
    virtual int getCustomModes(const std::string& serial, ltjson::Json& document) const;
    virtual int putCustomModes(const std::string& serial, const ltjson::Json& document,
                               std::string& customModesChecksum, std::string& appsChecksum) const;
    virtual int getBinAreaChecksum(const std::string& serial, const std::string& area, bool refresh,
                                   std::string& checksum) const;
    virtual int supportsBinaryArea(const std::string& serial, bool& supported) const;
    virtual int getMaxPoiCount(const std::string& serial, int& maximum) const;
    // The device's clock from UTC seconds since 1970 and the local offset in minutes.
    virtual int setDateAndTime(const std::string& serial, unsigned int utcSeconds,
                               short offsetMinutes) const;

    std::shared_ptr<MoaDevice> getMoaDevice(const std::string& serial) const;
    std::shared_ptr<TamarDevice> getTamarDevice(const std::string& serial) const;
};

}  // namespace Vellum
