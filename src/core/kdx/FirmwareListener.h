#pragma once

#include <string>

namespace KDX {

// Receives what the desktop-application client learns of firmware updates: progress and the
// end of each one. The firmware status node is one.
class FirmwareListener {
public:
    virtual ~FirmwareListener() = default;

    virtual void doUpdateProgress(int progress, const std::string& serial) = 0;
    virtual void doUpdateFinished(int result, const std::string& serial,
                                  const std::string& details) = 0;
};

}  // namespace KDX
