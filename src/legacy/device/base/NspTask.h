#pragma once

#include <cstdint>
#include <memory>

#include "legacy/device/base/DeviceTask.h"
#include "legacy/parley/protocols/NspPacket.h"

namespace Parley {
class NspHost;
}

namespace Task {

// The base of every NSP exchange. While it runs it is registered with the device's NSP host
// for its message id; it numbers its requests, waits in the calling thread for the answer
// with the same number, sends again after a time-out and obeys the device's error flags.
class NspTask : public DeviceTask {
public:
    // A device that keeps answering RETRY without a limit set is given up after this many.
    static constexpr std::uint32_t kRetryFlagCap = 100;
    // The wait before a request is repeated when the settings do not give one.
    static constexpr std::uint32_t kDefaultTimeout = 5000;

    NspTask(Parley::NspMsgId id, EndDevice* device);

    void startTask() override;
    void endTask() override;
    // The single-request run: one request, repeated until answered or the budget is spent.
    int runTask() override;
    std::string getName() const override;

    // Fills the request before its first send.
    virtual void preparePacket(Parley::NspPacket& packet);
    // Handles an answer that passed the common checks.
    virtual bool processResponsePacket(Parley::NspPacket& packet) = 0;
    // The checks common to every NSP answer, then processResponsePacket.
    virtual bool processPacket(Parley::NspPacket& packet);

    // Waits up to mTimeout for answers and handles them; false when that completed the task.
    bool poll();
    bool transmitPacket(Parley::NspPacket& packet, bool newNumber);
    void resetReceive();
    static bool processPacketCB(void* context, Parley::NspPacket& packet,
                                std::shared_ptr<Parley::NspHost> host);

    // "NSPTasks.defaultTimeout" from the settings, else `fallback`.
    static std::uint32_t configuredTimeout(std::uint32_t fallback);

    std::uint32_t mId;
    std::shared_ptr<Parley::NspHost> mpHost;
    bool mAwaitingResponse = false;
    std::uint16_t mExpectedPacketNo = 0;

protected:
    // Applies the result of the host's poll; false when it completed the task.
    bool applyPollResult(int result);
    // The request of the single-request run; the data area starts cleared, so a request that
    // declares more bytes than it fills sends zeros there.
    Parley::NspPacket mRequest;

private:
    std::uint32_t mUncappedRetryFlags = 0;
};

}  // namespace Task
