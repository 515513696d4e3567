/*
 * Runs one NSP request against a device until an answer, a failure or an exhausted budget ends it.
 * startTask claims the message id on the host and registers a handler, runTask alternates between
 * polling and sending, and the handler judges each packet by its number and error flags. The two
 * sides meet in shared state: the handler ends the task or refills the retry budget, and the loop
 * reads both to decide whether to stop, resend or build the request anew. endTask gives the id
 * back.
 */
#include "legacy/device/base/NspTask.h"

#include <boost/property_tree/ptree.hpp>

#include "core/common/AssertException.h"
#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"

using namespace Parley;

namespace Task {

NspTask::NspTask(NspMsgId id, EndDevice* device) : DeviceTask(device), mId(id) {}

std::string NspTask::getName() const { return "NspTask"; }

// A missing or negative setting gives the fallback; 0 is accepted as a configured value.
std::uint32_t NspTask::configuredTimeout(std::uint32_t fallback) {
    const boost::optional<int> value =
        Vellum::Settings::getSettings().get_optional<int>("NSPTasks.defaultTimeout");
    if (!value || *value < 0) return fallback;
    return static_cast<std::uint32_t>(*value);
}

void NspTask::startTask() {
    DeviceTask::startTask();
    mpHost = std::dynamic_pointer_cast<NspHost>(mpDevice->getProtocolHost());
    // The cast gives null both for a device without a host and for a host of another protocol;
    // neither can run this task.
    if (!mpHost) throw AssertException("Tasks/NspTask", 23, "mpHost");
    mAwaitingResponse = false;
    mUncappedRetryFlags = 0;
    mpHost->beginExchange(static_cast<std::uint8_t>(mId));
    mpHost->addHandler(static_cast<std::uint8_t>(mId), &NspTask::processPacketCB, this);
}

// The host was given a raw pointer to this task, so the handler has to be removed before the task
// goes away. The null check covers a startTask that threw before it had a host.
void NspTask::endTask() {
    if (mpHost) {
        mpHost->removeHandler(static_cast<std::uint8_t>(mId));
        mpHost->endExchange(static_cast<std::uint8_t>(mId));
    }
    DeviceTask::endTask();
}

void NspTask::preparePacket(NspPacket&) {}

// Ends the task on the failure codes -1 to -4 and returns false; other values, including positive
// ones, let the loop go on.
bool NspTask::applyPollResult(int result) {
    switch (result) {
        case -1:
        case -2:
            setTaskDone(TASK_RESULT_ERROR);
            return false;
        case -3:
            setTaskDone(TASK_RESULT_PORT_ERROR);
            return false;
        case -4:
            setTaskDone(TASK_RESULT_NOT_SUPPORTED);
            return false;
        default:
            return true;
    }
}

bool NspTask::poll() { return applyPollResult(mpHost->poll(mTimeout)); }

int NspTask::runTask() {
    return runFrame([this] {
        mRequest = NspPacket();
        while (!mDone) {
            // mDone is tested again because the task may have ended during the poll, and a
            // finished task must not send again.
            if (!poll() || mDone) break;
            if (!waitIsOver()) continue;
            bool newNumber = false;
            // A full budget marks the first send or one asked for by a RETRY answer: the timeout
            // is read afresh, which also undoes a retry delay, and the packet gets a new number.
            // Otherwise the same request goes out again without asking for a new number.
            // preparePacket can therefore run several times on one mRequest, so it should set
            // fields rather than append to them.
            if (mRetriesLeft == mMaxRetries) {
                mTimeout = configuredTimeout(kDefaultTimeout);
                preparePacket(mRequest);
                mRequest.id = static_cast<std::uint8_t>(mId);
                newNumber = true;
            } else {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "NspTask::runTask: timeout of %s, %u retries remaining",
                             getName().c_str(), static_cast<unsigned>(mRetriesLeft));
            }
            if (!takeFromBudget()) break;
            transmitPacket(mRequest, newNumber);
            mpTimer->restart();
        }
    });
}

// A missing protocol layer counts as a disconnected port. On failure the task is already done, so
// runTask can ignore the return value.
bool NspTask::transmitPacket(NspPacket& packet, bool newNumber) {
    const std::shared_ptr<NspProtocol> nsp = mpHost ? mpHost->getNspLayer() : nullptr;
    if (!nsp) {
        setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        return false;
    }
    if (nsp->transmitPacket(&packet, newNumber) != 0) {
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    // Recorded only after a successful send; processPacket drops answers with another number.
    mExpectedPacketNo = packet.packetNumber;
    mAwaitingResponse = true;
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NspTask::transmitPacket: Sent packet %u",
                 static_cast<unsigned>(mExpectedPacketNo));
    return true;
}

void NspTask::resetReceive() {
    if (const std::shared_ptr<NspProtocol> nsp = mpHost ? mpHost->getNspLayer() : nullptr)
        nsp->resetReceive();
}

// The context is the task pointer that startTask registered.
bool NspTask::processPacketCB(void* context, NspPacket& packet, std::shared_ptr<NspHost>) {
    return static_cast<NspTask*>(context)->processPacket(packet);
}

bool NspTask::processPacket(NspPacket& packet) {
    if (!mAwaitingResponse) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "NspTask::processPacket: Unsolicited response with number %u.",
                     static_cast<unsigned>(packet.packetNumber));
        return true;
    }
    if (packet.packetNumber != mExpectedPacketNo) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "NspTask::processPacket: Ignore packet %u, expecting %u.",
                     static_cast<unsigned>(packet.packetNumber),
                     static_cast<unsigned>(mExpectedPacketNo));
        return true;
    }
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "NspTask::processPacket: Received packet %u as expected",
                 static_cast<unsigned>(packet.packetNumber));
    // The order ranks the flags: a packet marked both not supported and retry ends the task. Only
    // a packet without these three flags reaches processResponsePacket.
    if (packet.errorFlags & NSP_ERROR_FLAG_NOT_SUPPORTED) {
        setTaskDone(TASK_RESULT_NOT_SUPPORTED);
    } else if (packet.errorFlags & NSP_ERROR_FLAG_FAILED) {
        setTaskDone(TASK_RESULT_ERROR);
    } else if (packet.errorFlags & NSP_ERROR_FLAG_RETRY) {
        // The device is busy. Without a limit of the creator's, a cap still ends a device
        // that never stops asking.
        const bool tooMany = mMaxRetryFlags ? ++mRetryFlagCount > *mMaxRetryFlags
                                            : ++mUncappedRetryFlags > kRetryFlagCap;
        if (tooMany) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "NspTask::processPacket: Max number of NSP_ERROR_FLAG_RETRY seen, "
                         "timeouting.");
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            return true;
        }
        // A RETRY is an answer, not a lost request: the sends it asks for never spend the
        // budget, or a creator's limit above the budget could never be reached.
        mRetriesLeft = mMaxRetries;
        if (mRetryDelay) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "NspTask::processPacket: Retry after %u ms.",
                         static_cast<unsigned>(*mRetryDelay));
            mTimeout = *mRetryDelay;
            mpTimer->restart();
        } else {
            // The timer keeps running here, so the rest of the current timeout serves as the
            // delay: 1000 ms with 300 elapsed logs 700. The comparison keeps the unsigned
            // subtraction from wrapping.
            const std::uint32_t elapsed = elapsedMilliseconds();
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "NspTask::processPacket: Retry after %u ms.",
                         static_cast<unsigned>(mTimeout > elapsed ? mTimeout - elapsed : 0));
        }
    } else {
        return processResponsePacket(packet);
    }
    return true;
}

}  // namespace Task
