#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "legacy/device/base/DeviceTask.h"
#include "legacy/parley/protocols/CspPacket.h"

namespace Parley {
class CspHost;
}

namespace Task {

// The base of every exchange with a CSP dive computer. While it runs it is registered with the
// device's CSP host for its command id; answers are handed to it inside its own poll.
class CspTask : public DeviceTask {
public:
    // The wait before the single request of the base loop is sent again.
    static constexpr std::uint32_t kRequestWait = 1000;

    CspTask(Parley::CspMsgId id, EndDevice* device);

    // Waits for the task another thread runs on the host, then registers for its id.
    void startTask() override;
    void endTask() override;
    // One request, sent at once and again after every kRequestWait until an answer ends the
    // task or the budget is spent.
    int runTask() override;
    std::string getName() const override;

    // Fills the request after the command id and a zero length are set.
    virtual void preparePacket(Parley::CspPacket& packet);
    virtual bool processResponsePacket(Parley::CspPacket& packet) = 0;
    virtual bool processPacket(Parley::CspPacket& packet);

    // Lets the host deliver answers; false when its result ended the task.
    bool poll();
    // False when there was no protocol layer or the send failed; the task is then done.
    bool transmitPacket(Parley::CspPacket& packet);
    static bool processPacketCB(void* context, Parley::CspPacket& packet,
                                std::shared_ptr<Parley::CspHost> host);

    Parley::CspMsgId mId;
    std::shared_ptr<Parley::CspHost> mpHost;

private:
    // The host's run lock, held from startTask to endTask.
    std::unique_lock<std::recursive_mutex> mRunGuard;

protected:
    // The loop of runTask without the frame: each send waits `wait` milliseconds.
    void requestLoop(std::uint32_t wait);
    // Ends the task with TASK_RESULT_ERROR before anything is sent, saying why.
    void refuse(const char* why);
};

}  // namespace Task
