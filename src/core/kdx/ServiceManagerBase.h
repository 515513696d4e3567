#pragma once

#include <string>

namespace KDX {

// The service manager as the core sees it: the owner registry asks it, before it releases an
// owner, whether the middleware service registered under that location may be dropped.
class ServiceManagerBase {
public:
    virtual ~ServiceManagerBase() = default;
    // True when no service is registered under the location, or it was shut down.
    virtual bool delService(const std::string& location, const std::string& body) = 0;
};

}  // namespace KDX
