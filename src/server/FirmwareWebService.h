#pragma once

#include "resources/firmware/FirmwareChecker.h"

#include <memory>

namespace Tether {
class WebService;
}

namespace KDX {

// The legacy web-service client as the firmware node holds it: the node only passes it back
// to the checker, which reaches the client inside.
class FirmwareWebService : public FirmwareChecker::WebService {
public:
    explicit FirmwareWebService(std::shared_ptr<Tether::WebService> service)
        : mService(std::move(service)) {}

    const std::shared_ptr<Tether::WebService>& get() const { return mService; }

private:
    std::shared_ptr<Tether::WebService> mService;
};

}  // namespace KDX
