#pragma once

#include <string>

namespace KDX {

// Where firmware update engines report progress and their end: the desktop-application
// client, which passes both on to the firmware status listeners. The server assembly hands
// the client to the engines; the engines never know what lies behind it.
class FirmwareUpdateReport {
public:
    // Result codes of an update's end as the client knows them.
    enum Result : int { kUpdateOk = 0, kUpdateFailedWithError = 9 };

    virtual ~FirmwareUpdateReport() = default;

    virtual void firmwareUpdateProgress(int percent, const std::string& serial) = 0;
    virtual void firmwareUpdateFinished(int result, const std::string& serial,
                                        const std::string& details) = 0;
};

}  // namespace KDX
