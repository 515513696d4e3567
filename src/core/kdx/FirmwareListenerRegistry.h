#pragma once

#include <memory>

namespace KDX {

class FirmwareListener;

// A client that passes firmware update reports on to its listeners, in the order they were
// appended. It holds them weakly: a listener that is gone is skipped.
class FirmwareListenerRegistry {
public:
    virtual ~FirmwareListenerRegistry() = default;

    virtual void appendFirmwareListener(std::weak_ptr<FirmwareListener> listener) = 0;
};

}  // namespace KDX
