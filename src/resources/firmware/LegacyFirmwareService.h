#pragma once

#include <memory>
#include <string>

namespace KDX {

class FirmwareUpdateReport;

// What the firmware node asks of the legacy device service, which this library never links:
// the update of a legacy device and the client every update engine reports to. The server
// assembly hands in the service.
class LegacyFirmwareService {
public:
    virtual ~LegacyFirmwareService() = default;

    // Updates a connected legacy device on the calling thread; reports progress and the end
    // through the client itself. The answer is a status code.
    virtual int updateFirmware(const std::string& serial, const std::string& path,
                               bool backupRestore) = 0;
    // The desktop-application client; empty when there is none.
    virtual std::weak_ptr<FirmwareUpdateReport> getClient() = 0;
};

}  // namespace KDX
