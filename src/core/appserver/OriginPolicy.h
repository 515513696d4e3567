#pragma once

#include <string>
#include <vector>

namespace KDX {

// Which WebSocket handshakes may reach the API by their Origin header. Browsers always send
// one; native clients send none or one of their own scheme. So only what web pages send is
// refused: an http or https origin other than the loopback host, and "null" (sandboxed
// frames), unless the origin is listed as allowed.
class OriginPolicy {
public:
    // Allowed origins separated by blanks or commas.
    explicit OriginPolicy(const std::string& allowedOrigins = {});

    // A handshake without an Origin header is always allowed; this judges one that has it.
    bool allows(const std::string& origin) const;

private:
    std::vector<std::string> mAllowed;
};

}  // namespace KDX
