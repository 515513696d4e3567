/*
 * Lets a resource pass requests for legacy devices on to a counterpart node under "LegacyDevice".
 * A subclass asks isLegacy, then calls the forwarding method for its verb, which rewrites the URI
 * and hands the request to the counterpart through doOp. The counterpart is looked up in the node
 * tree once and remembered as a weak pointer guarded by mLegacyLock. Separately, lockDevice
 * reserves a legacy device's worker for one caller until the returned DeviceLock is destroyed.
 */
#include "resources/data/LegacySupport.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/kdx/PathParseUtil.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/ConnectionTypeText.h"
#include "resources/devices/Device.h"

#include <exception>
#include <utility>

namespace KDX {

const char* const LegacySupport::kLegacyRoot = "LegacyDevice";

LegacySupport::DeviceLock::DeviceLock(std::shared_ptr<Device> device, DeviceWorker::State saved)
    : mDevice(std::move(device)), mSaved(saved) {}

// Puts the saved worker state back, which ends the reservation on every way out of the caller's
// scope, exceptions included.
LegacySupport::DeviceLock::~DeviceLock() {
    if (mDevice) mDevice->setWorkerState(mSaved);
}

LegacySupport::LegacySupport(std::string nodeName, std::string legacyName, const Server* server,
                             std::weak_ptr<ConnectedDevices> connectedDevices, bool handleSubtree)
    : ServerNode<JsonBody>(std::move(nodeName), server, handleSubtree),
      mConnectedDevices(std::move(connectedDevices)),
      mLegacyPath(std::string(kLegacyRoot) + "/" + legacyName) {}

LegacySupport::LegacySupport(std::string nodeName, const Server* server,
                             std::weak_ptr<ConnectedDevices> connectedDevices)
    : LegacySupport(nodeName, nodeName, server, std::move(connectedDevices)) {}

LegacySupport::~LegacySupport() = default;

// An unknown serial or a registry that is gone also gives false, so the caller carries on as for a
// device that is not legacy.
bool LegacySupport::isLegacy(const std::string& serial) const {
    auto registry = mConnectedDevices.lock();
    if (!registry) return false;
    auto device = registry->findDevice(serial, true);
    return device && device->getType() == LT::kLegacyConnection;
}

Header LegacySupport::convertToLegacyHeader(const Header& header) const {
    Header legacy(header);
    legacy.mUri =
        "kelvor://" + mLegacyPath + "/" + PathParseUtil::getSubPath(getFullName(), header.mUri);
    legacy.mQuery.clear();
    return legacy;
}

Response LegacySupport::getLegacy(const Header& header, const ltjson::Json& body) {
    return doOp(GET, convertToLegacyHeader(header), body);
}

Response LegacySupport::putLegacy(const Header& header, const ltjson::Json& body) {
    return doOp(PUT, convertToLegacyHeader(header), body);
}

Response LegacySupport::postLegacy(const Header& header, const ltjson::Json& body) {
    return doOp(POST, convertToLegacyHeader(header), body);
}

Response LegacySupport::delLegacy(const Header& header, const ltjson::Json& body) {
    return doOp(DEL, convertToLegacyHeader(header), body);
}

// Holds a shared pointer for the whole call, so the node cannot be destroyed while it handles the
// request.
Response LegacySupport::doOp(int operation, const Header& header, const ltjson::Json& body) {
    auto legacy = getLegacyResource().lock();
    if (!legacy) return Response::makeError(NOT_FOUND, "Legacy resource missing");
    switch (operation) {
        case GET:
            return legacy->get(header, body);
        case PUT:
            return legacy->put(header, body);
        case POST:
            return legacy->post(header, body);
        case DEL:
            return legacy->del(header, body);
        default:
            return Response::makeError(INTERNAL_SERVER_ERROR, "Invalid legacy operation");
    }
}

std::weak_ptr<LegacySupport> LegacySupport::getLegacyResource() {
    {
        // This inner scope frees the mutex before the walk; std::mutex is not recursive, so still
        // holding it at the second guard would deadlock.
        std::lock_guard<std::mutex> guard(mLegacyLock);
        if (!mLegacyNode.expired()) return mLegacyNode;
    }
    // The tree walk runs without the cache lock; two threads that both miss store the same
    // node.
    try {
        // A node of another type casts to null, which leaves the cache expired; doOp then answers
        // 404 and the next request searches again.
        auto found = std::dynamic_pointer_cast<LegacySupport>(find(mLegacyPath, true));
        std::lock_guard<std::mutex> guard(mLegacyLock);
        mLegacyNode = found;
        return mLegacyNode;
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LegacySupport: Legacy resource (%s) missing ", mLegacyPath.c_str());
    }
    // Reached only after the walk threw. The cached pointer is read again under the lock, as
    // another thread may have filled it meanwhile.
    std::lock_guard<std::mutex> guard(mLegacyLock);
    return mLegacyNode;
}

// The caller must keep the returned lock for as long as it uses the device, since destroying it
// makes the worker idle again. Null means nothing was reserved.
std::unique_ptr<LegacySupport::DeviceLock> LegacySupport::lockDevice(const std::string& serial,
                                                                     Response& response) {
    // Cleared first because a non-empty response after findDevice is read as a lookup error; old
    // content would look like one.
    response = Response();
    auto registry = std::dynamic_pointer_cast<ConnectedDevices>(
        find(Vellum::getApiRoot() + "/ConnectedDevices", true));
    if (!registry) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LegacySupport::lockDevice: ConnectedDevices does not exist");
        return nullptr;
    }
    auto device = registry->findDevice(serial, response, true);
    if (!response.empty()) return nullptr;
    if (!device) {
        response = Response::makeError(BAD_REQUEST, "Device Not Found.");
        return nullptr;
    }
    if (device->getType() != LT::kLegacyConnection) {
        response = Response::makeError(BAD_REQUEST, "Not legacy device");
        return nullptr;
    }
    // Test for idle and reserve in one step: of two callers only one wins.
    if (!device->changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kReserved)) {
        response = Response::makeError(CONFLICT, "Device is busy");
        return nullptr;
    }
    // The exchange above succeeded only from kIdle, so that is the state to restore.
    return std::make_unique<DeviceLock>(std::move(device), DeviceWorker::kIdle);
}

}  // namespace KDX
