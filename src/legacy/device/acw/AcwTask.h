#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "legacy/device/base/DeviceTask.h"
#include "legacy/parley/protocols/AcwPacket.h"

namespace Parley {
class AcwHost;
}

namespace Task {

// The base of every exchange with an ACW dive computer. While it runs it is registered with
// the device's ACW host for its command id, and every answer with that id is its own.
class AcwTask : public DeviceTask {
public:
    // The wait for an answer before a request is sent again.
    static constexpr std::uint32_t kAnswerWait = 2000;

    AcwTask(Parley::AcwMsgId id, EndDevice* device);

    // Waits for the task another thread runs on the host, then registers for its id.
    void startTask() override;
    void endTask() override;
    // One request, sent at once and again after every kAnswerWait until an answer ends the
    // task or the budget is spent.
    int runTask() override;
    std::string getName() const override;

    // Fills the request after the command id is set.
    virtual void preparePacket(Parley::AcwPacket& packet);
    virtual bool processResponsePacket(Parley::AcwPacket& packet) = 0;
    virtual bool processPacket(Parley::AcwPacket& packet);

    // Lets the host deliver answers; false when its result ended the task.
    bool poll();
    // False when there was no protocol layer or the send failed; the task is then done.
    bool transmitPacket(Parley::AcwPacket& packet);
    static bool processPacketCB(void* context, Parley::AcwPacket& packet,
                                std::shared_ptr<Parley::AcwHost> host);

    Parley::AcwMsgId mId;
    std::shared_ptr<Parley::AcwHost> mpHost;

private:
    // The host's run lock, held from startTask to endTask.
    std::unique_lock<std::recursive_mutex> mRunGuard;
};

}  // namespace Task
