#pragma once

#include "core/kdx/FirmwareListener.h"
#include "core/kdx/ServerNode.h"

#include <string>

namespace KDX {

// The node "Status" below the firmware node: turns the progress and the end of every update
// into PUTs on its own URI, which reach every client subscribed to it. Keeps no state and
// takes no lock: sending an event blocks the reporting thread for up to kEventTimeoutMs.
class FirmwareStatus : public ServerNode<JsonBody>, public FirmwareListener {
public:
    static constexpr std::uint64_t kEventTimeoutMs = 5000;

    explicit FirmwareStatus(const Server* server);

    void doUpdateProgress(int progress, const std::string& serial) override;
    void doUpdateFinished(int result, const std::string& serial,
                          const std::string& details) override;

    // The event body: progress while the result is 0, else the result's name and details.
    static ltjson::Json makeEvent(const std::string& serial, int progress, int result,
                                  bool completed, const std::string& details);

protected:
    using ServerNode<JsonBody>::put;
    // The events PUT here answer 200, so that sending them succeeds.
    Response put() override;

    void sendProgressEvent(const std::string& serial, int progress, int result, bool completed,
                           const std::string& details);
};

}  // namespace KDX
