/*
 * Ties the general task frame to an ACW host: a task takes the host's run lock, registers for its
 * command id, and then alternates between polling for answers and sending. Answers come back
 * through a static callback into the virtual processResponsePacket, where a derived task decides
 * whether it is finished. A failed poll or send ends the task at once, without another try.
 */
#include "legacy/device/acw/AcwTask.h"

#include "core/common/AssertException.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/HostPollResult.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"

using namespace Parley;

namespace Task {

AcwTask::AcwTask(AcwMsgId id, EndDevice* device) : DeviceTask(device), mId(id) {}

std::string AcwTask::getName() const { return "AcwTask"; }

void AcwTask::startTask() {
    DeviceTask::startTask();
    // The base start has to come first: it rejects a null device before it is dereferenced here.
    mpHost = std::dynamic_pointer_cast<AcwHost>(mpDevice->getProtocolHost());
    if (!mpHost) throw AssertException("Tasks/AcwTask", 27, "mpHost");
    // Locked before registering and released after unregistering, so tasks of two threads never
    // have handlers on the host together.
    mRunGuard = std::unique_lock<std::recursive_mutex>(mpHost->getRunLock());
    mpHost->addHandler(mId, &AcwTask::processPacketCB, this);
}

void AcwTask::endTask() {
    if (mpHost) mpHost->removeHandler(mId);
    DeviceTask::endTask();
    if (mRunGuard.owns_lock()) mRunGuard.unlock();
}

void AcwTask::preparePacket(AcwPacket&) {}

bool AcwTask::poll() {
    if (const std::optional<TaskResult> failure = hostPollFailure(mpHost->poll(mTimeout))) {
        setTaskDone(*failure);
        return false;
    }
    return true;
}

bool AcwTask::transmitPacket(AcwPacket& packet) {
    const std::shared_ptr<AcwProtocol> acw = mpHost ? mpHost->getAcwLayer() : nullptr;
    if (!acw) {
        setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        return false;
    }
    if (acw->transmitPacket(packet) != 0) {
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    return true;
}

bool AcwTask::processPacketCB(void* context, AcwPacket& packet, std::shared_ptr<AcwHost>) {
    return static_cast<AcwTask*>(context)->processPacket(packet);
}

bool AcwTask::processPacket(AcwPacket& packet) { return processResponsePacket(packet); }

int AcwTask::runTask() {
    return runFrame([this] {
        AcwPacket request;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver()) continue;
            // With the default budget of 5 an unanswered request goes out four times, 2000 ms
            // apart, and the task times out about 8 seconds after the first.
            if (!takeFromBudget()) break;
            request = AcwPacket();
            request.command = mId;
            mTimeout = kAnswerWait;
            preparePacket(request);
            if (!transmitPacket(request)) break;
            mpTimer->restart();
        }
    });
}

}  // namespace Task
