/*
 * Asks a device for its identity and keeps the answer in mInfo. The request carries this
 * software's own version; the reply comes in a short or an extended form, and both end up in the
 * same extended record. The connection id goes to the host and the task ends well only after a
 * reply has passed the sub id and length checks, so a reply that fails them leaves the task
 * waiting.
 */
#include "legacy/device/nsp/QueryDevice.h"

#include <boost/lexical_cast.hpp>
#include <cstring>

#include "core/common/DebugLog.h"
#include "core/common/Version.h"
#include "legacy/parley/protocols/NspHost.h"

using namespace Parley;

namespace Task {
namespace NSP {

namespace {

constexpr std::uint32_t kBasicAnswerSize = sizeof(NspDeviceInfo);
constexpr std::uint32_t kExtendedAnswerSize = sizeof(NspExtendedDeviceInfo);
constexpr std::uint32_t kBasicMaxDataSize = 1024;

}  // namespace

QueryDevice::QueryDevice(EndDevice* device) : NspTask(NSP_MSG_ID_QUERY, device) {}

void QueryDevice::preparePacket(NspPacket& packet) {
    // Drops the answer of an earlier run, so that a query that fails leaves default values and not
    // stale ones.
    mInfo = NspExtendedDeviceInfo();
    packet.subId = NSP_MSG_SUBID_QUERY;
    packet.dataSize = NspVersion::kWireSize;
    NspVersion own;
    try {
        own.fromString(Vellum::getVersionString());
    } catch (const boost::bad_lexical_cast&) {
        // An own version that cannot be parsed does not stop the query: the default version is
        // sent, without any parts set before the throw.
        own = NspVersion();
    }
    own.toBytes(packet.data);
}

bool QueryDevice::processResponsePacket(NspPacket& packet) {
    const bool extended = packet.subId == NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE;
    // A refusal comes back under the query's own sub id, which the filter below would drop, so it
    // has to be tested first.
    if (packet.subId == NSP_MSG_SUBID_QUERY && (packet.errorFlags & NSP_ERROR_FLAG_NOT_SUPPORTED)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "device doesn't support this task");
        setTaskDone(TASK_RESULT_NOT_SUPPORTED);
        return true;
    }
    if (packet.subId != NSP_MSG_SUBID_QUERY_RESPONSE && !extended) return true;
    // An answer too short for the record it must carry is not taken.
    const std::uint32_t size = extended ? kExtendedAnswerSize : kBasicAnswerSize;
    if (packet.dataSize < size) return true;
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "taskQueryDevice:processPacket");
    NspExtendedDeviceInfo info;
    // Both forms are copied to the start of the extended record, so NspDeviceInfo must stay laid
    // out as its leading part.
    std::memcpy(static_cast<void*>(&info), packet.data, size);
    // After a short answer these two fields are set here and not taken from the packet.
    if (!extended) {
        info.bslVersion = NspVersion();
        info.maxDataSize = kBasicMaxDataSize;
    }
    mInfo = info;
    const NspVersion& hw = mInfo.hwVersion;
    const NspVersion& sw = mInfo.swVersion;
    if (extended) {
        const NspVersion& bsl = mInfo.bslVersion;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "taskQueryDevice: got extended response");
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "device: '%s', serial: '%s', hw version %d.%d.%d, sw version %d.%d.%d, "
                     "bsl version %d.%d.%d",
                     mInfo.nameStr().c_str(), mInfo.serialStr().c_str(), hw.major, hw.minor,
                     hw.patch, sw.major, sw.minor, sw.patch, bsl.major, bsl.minor, bsl.patch);
    } else {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "taskQueryDevice: got response");
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "device: '%s', serial: '%s', hw version %d.%d.%d, sw version %d.%d.%d",
                     mInfo.nameStr().c_str(), mInfo.serialStr().c_str(), hw.major, hw.minor,
                     hw.patch, sw.major, sw.minor, sw.patch);
    }
    mpHost->setConnectionId(packet.connectionId);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace NSP
}  // namespace Task
