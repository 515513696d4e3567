/*
 * Carries a request and its answer over the device's CSP host. startTask takes the host's run lock
 * and registers the task for its command id, the loop polls and sends, and endTask undoes both.
 * Answers return during poll through processPacketCB to the virtual processResponsePacket. A
 * failed poll or send sets the task's result itself, so the loops only have to stop.
 */
#include "legacy/device/csp/CspTask.h"

#include "core/common/AssertException.h"
#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/HostPollResult.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"

using namespace Parley;

namespace Task {

CspTask::CspTask(CspMsgId id, EndDevice* device) : DeviceTask(device), mId(id) {}

std::string CspTask::getName() const { return "CspTask"; }

void CspTask::startTask() {
    DeviceTask::startTask();
    mpHost = std::dynamic_pointer_cast<CspHost>(mpDevice->getProtocolHost());
    if (!mpHost) throw AssertException("Tasks/CspTask", 27, "mpHost");
    // Locked before registering, so tasks on two threads are not registered with one host at the
    // same time. The mutex is recursive, so a thread that already holds it does not block itself
    // here.
    mRunGuard = std::unique_lock<std::recursive_mutex>(mpHost->getRunLock());
    mpHost->addHandler(mId, &CspTask::processPacketCB, this);
}

void CspTask::endTask() {
    if (mpHost) mpHost->removeHandler(mId);
    DeviceTask::endTask();
    // Unlocked last, so a waiting task gets in only after this handler is removed.
    if (mRunGuard.owns_lock()) mRunGuard.unlock();
}

void CspTask::preparePacket(CspPacket&) {}

bool CspTask::poll() {
    if (const std::optional<TaskResult> failure = hostPollFailure(mpHost->poll(mTimeout))) {
        setTaskDone(*failure);
        return false;
    }
    return true;
}

bool CspTask::transmitPacket(CspPacket& packet) {
    const std::shared_ptr<CspProtocol> csp = mpHost ? mpHost->getCspLayer() : nullptr;
    if (!csp) {
        setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        return false;
    }
    if (csp->transmitPacket(packet) != 0) {
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    return true;
}

bool CspTask::processPacketCB(void* context, CspPacket& packet, std::shared_ptr<CspHost>) {
    return static_cast<CspTask*>(context)->processPacket(packet);
}

bool CspTask::processPacket(CspPacket& packet) { return processResponsePacket(packet); }

int CspTask::runTask() {
    return runFrame([this] { requestLoop(kRequestWait); });
}

void CspTask::requestLoop(std::uint32_t wait) {
    auto request = std::make_unique<CspPacket>();
    while (!mDone) {
        // The answer may have ended the task inside poll; without the second test one more request
        // could go out.
        if (!poll() || mDone) break;
        if (!waitIsOver()) continue;
        if (!takeFromBudget()) break;
        *request = CspPacket();
        request->id = mId;
        mTimeout = wait;
        // Runs after the id and mTimeout are set, so an override can change either for this send.
        preparePacket(*request);
        if (!transmitPacket(*request)) break;
        mpTimer->restart();
    }
}

void CspTask::refuse(const char* why) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: %s", getName().c_str(), why);
    setTaskDone(TASK_RESULT_ERROR);
}

}  // namespace Task
