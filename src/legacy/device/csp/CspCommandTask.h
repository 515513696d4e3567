#pragma once

#include "legacy/device/csp/CspTask.h"

namespace Task {

// A CSP command whose answer carries one status byte; only status 1 completes it. Any other
// status leaves it to ask again until its budget is spent.
class CspCommandTask : public CspTask {
public:
    enum Status : std::uint8_t {
        CSP_ERROR_UNKNOWN = 0,
        CSP_OK = 1,
        CSP_ERROR_QUERY_SIZE = 2,
        CSP_ERROR_CHECKSUM = 4,
        CSP_ERROR_TIMEOUT = 5,
        CSP_ERROR_COMMUNICATION = 6,
    };

    CspCommandTask(Parley::CspMsgId id, EndDevice* device);

    std::string getName() const override;
    void preparePacket(Parley::CspPacket& packet) override;
    bool processResponsePacket(Parley::CspPacket& packet) override;
};

}  // namespace Task
