#pragma once

#include "core/kdx/ServerNode.h"

#include <cstdint>
#include <string>

namespace Vellum {
namespace MobileService {
struct SyncResult;
}
}  // namespace Vellum

namespace KDX {

// "Status" below the ephemeris node: the outcome of every ephemeris update goes out as a PUT on
// its own URI, which reaches every client subscribed to it.
class SGEEStatus : public ServerNode<JsonBody> {
public:
    static constexpr std::uint64_t kEventTimeoutMs = 5000;

    explicit SGEEStatus(const Server* server);

    // {"Serial", "Completed"} and, unless the update succeeded, "Error".
    void putStatus(const std::string& serial, const Vellum::MobileService::SyncResult& result);

    static ltjson::Json makeEvent(const std::string& serial,
                                  const Vellum::MobileService::SyncResult& result);

protected:
    using ServerNode<JsonBody>::put;
    // The events PUT here answer 200, so that sending them succeeds.
    Response put() override;
};

}  // namespace KDX
