/*
 * Keeps the registry of devices by serial and decides when each counts as connected. post()
 * registers a new device or revives a disconnected one, and attach() then puts its node below the
 * root before marking it connected. put() changes a connected device, and updateDevice() gathers
 * fresh data and sends it back as such a PUT. mPostLock with mPosting lets one post per serial run
 * at a time, while mMutex guards the registry, the connector and the list of erased devices.
 * Devices dropped from the registry stay weakly referenced so that endDeviceJobs() can still stop
 * their jobs.
 */
#include "resources/devices/ConnectedDevices.h"

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Sync.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace KDX {
namespace {

using ltjson::Json;

bool hasMembers(const Json& value) {
    return value.type() == Json::OBJECT && !value.object_items().empty();
}

// Narrows the half-open range [first, last) from both ends; text of nothing but spaces gives an
// empty string. The casts are needed because isspace is undefined for negative char values. For "
// ab " the range shrinks from [0, 4) to [1, 3).
std::string trim(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    return text.substr(first, last - first);
}

const char* const kInvalidPost = "Invalid ConnectedDevice POST";

// Whether the answer refuses a client's post for a name that is not that client's.
bool refusedForClient(const Header& request, const Response& answer) {
    // A conflict met by a request that is not a client's does not count here and takes the
    // ordinary failure path in attach().
    return request.mFromClient && answer.status() == CONFLICT;
}

}  // namespace

ConnectedDevices::ConnectedDevices(const Server* server, std::weak_ptr<TaskManager> taskManager,
                                   std::weak_ptr<LT::LatticeBase> lattice)
    : ServerNode("ConnectedDevices", server),
      mTaskManager(std::move(taskManager)),
      mLattice(std::move(lattice)) {}

// Copies the connector under the lock and builds the device after releasing it. Callers must not
// hold mMutex, which is taken here. The device is not registered yet; post() also uses this to
// build throwaway records for validation.
std::shared_ptr<Device> ConnectedDevices::makeDevice(const std::string& serial, const Json& body) {
    std::weak_ptr<DeviceConnector> connector;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        connector = mConnector;
    }
    return std::make_shared<Device>(serial, getServer(), mTaskManager, mLattice, connector, body);
}

Response ConnectedDevices::post(const Header& header, const Json& body) {
    const std::string serial = Device::validateSerial(body);
    if (serial.empty()) return Response::makeError(BAD_REQUEST, "Serial not found");
    // The serial names the device's node and goes into internal URIs.
    if (!Device::isSafeSerial(serial)) {
        return Response::makeError(BAD_REQUEST,
                                   "Invalid serial: 1 to 64 letters, digits, '_' or '-' expected");
    }
    // Reserves the serial for the length of this post, so that the lookup, registration and any
    // undoing below are not interleaved with another post for it. The destructor releases it on
    // every return path. Posts for other serials run in parallel.
    struct Posting {
        ConnectedDevices& self;
        std::string key;
        Posting(ConnectedDevices& s, std::string k) : self(s), key(std::move(k)) {
            std::unique_lock<std::mutex> lock(self.mPostLock);
            self.mPostDone.wait(lock, [this] { return self.mPosting.count(key) == 0; });
            self.mPosting.insert(key);
        }
        ~Posting() {
            {
                std::lock_guard<std::mutex> guard(self.mPostLock);
                self.mPosting.erase(key);
            }
            // All waiters share one condition variable and each checks its own key, so waking just
            // one could pick a post that still has to wait.
            self.mPostDone.notify_all();
        }
    } posting(*this, Util::tolower(serial));
    const auto root = getRoot();
    // A node of that name that is not the device's own would take the device's requests.
    const auto named = root->find(serial, true);
    const auto conflict = Response::makeError(CONFLICT, "Serial names another resource");

    // Disconnected devices are included: a known serial takes the reconnect path further down
    // instead of being registered twice.
    auto device = findDevice(serial, false);
    if (!device) {
        device = makeDevice(serial, body);
        if (!device->valid() || !device->accepted()) {
            return Response::makeError(BAD_REQUEST, kInvalidPost);
        }
        // Tested only after the body has been validated, so an invalid body gets BAD_REQUEST even
        // when the name is taken as well.
        if (named) return conflict;
        {
            // Registered before attach(), so the serial can already be looked up when its node
            // becomes reachable. The lock ends with this block because attach() calls into the
            // node tree.
            std::lock_guard<std::mutex> guard(mMutex);
            mRegistry[device->getSerial()] = device;
        }
        const Response answer = attach(device, root, header);
        // Only a client's refused name undoes the registration. After another failure the device
        // stays registered but disconnected, and a later post finds it and tries again.
        if (refusedForClient(header, answer)) {
            std::lock_guard<std::mutex> guard(mMutex);
            eraseLocked(device->getSerial());
        }
        return answer;
    }
    if (device->connected()) return Response::makeError(CONFLICT, "Already connected");
    // A second device is built from the body just to validate it; the registered object is kept
    // and takes over its data, so existing holders of the pointer see the change.
    const auto fresh = makeDevice(serial, body);
    if (!fresh->valid() || !fresh->accepted()) {
        // An unusable body for a known, disconnected device also removes the old record, so the
        // next valid post for this serial starts afresh.
        device->invalidateCache(root);
        std::lock_guard<std::mutex> guard(mMutex);
        eraseLocked(serial);
        return Response::makeError(BAD_REQUEST, kInvalidPost);
    }
    // The node found may be this device's own, left from an earlier connection, and that is no
    // conflict. The cast makes both sides Node pointers, so the comparison is one of identity.
    if (named && named.get() != static_cast<Node*>(device.get())) return conflict;
    // Kept so that a refused client post can put the old data back after attach().
    const Json before = device->getData();
    device->update(fresh->getData());
    const Response answer = attach(device, root, header);
    if (refusedForClient(header, answer)) device->update(before);
    return answer;
}

Response ConnectedDevices::attach(const std::shared_ptr<Device>& device,
                                  const std::shared_ptr<Node>& root, const Header& request) {
    const std::string serial = device->getSerial();
    // The device's node answers before the device is listed as connected: a client that sees
    // it in the list (or is told of it) reaches its paths at once.
    if (!root->find(serial, true)) {
        // A client's post registers the node on the client's behalf: the name of another
        // client (at or below the serial) is refused to it, decided with the registration.
        const Response created = root->createChild(device, &request);
        // Both OK and CREATED count as success. When the node already existed this block is
        // skipped, and the device is only marked connected.
        const auto status = created.status();
        if (refusedForClient(request, created)) {
            // Refused, the client's post leaves the device as it found it.
            device->detachMe();
            return Response::makeError(CONFLICT, "Serial names another resource");
        }
        if (status != OK && status != CREATED) {
            // Unreachable, the device must not count as connected: a later post may try again.
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "ConnectedDevices: node of device %s not created (%d)", serial.c_str(),
                         static_cast<int>(status));
            device->detachMe();
            device->setConnected(false, root);
            return created;
        }
    }
    device->setConnected(true, root);
    // Success is reported as a redirect status carrying the serial, not as OK, so callers must not
    // take a status other than OK for a failure.
    return Response::makePost(TEMPORARY_REDIRECT, serial);
}

Response ConnectedDevices::get(const Header&, const Json& body) { return getByState(body, true); }

Response ConnectedDevices::put(const Header&, const Json& body) {
    // Only a registered, connected device can be changed this way; a disconnected one has to come
    // back through post().
    const auto device = findDevice(body["Serial"].string_value(), true);
    if (!device || !device->valid()) {
        return Response::makeError(BAD_REQUEST, "Invalid device update");
    }
    // A body that does not make a usable record leaves the device as it was.
    const Device check(device->getName(), nullptr, {}, {}, {}, body);
    if (!check.accepted()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Device validation failed after update");
        return Response::makeError(BAD_REQUEST, "Invalid device update");
    }
    if (!device->update(body)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Device validation failed after update");
    }
    device->setConnected(true, nullptr);
    return Response(OK, {}, {}, {});
}

std::shared_ptr<Device> ConnectedDevices::findDevice(const std::string& serial,
                                                     bool connectedOnly) {
    Response unused;
    return findDevice(serial, unused, connectedOnly);
}

// Compares each device's own serial exactly, including case. The answer is written only on
// failure, and a disconnected device is reported like an unknown one when connectedOnly is set.
// The returned pointer keeps the device alive even if it is erased from the registry after the
// lock is released.
std::shared_ptr<Device> ConnectedDevices::findDevice(const std::string& serial, Response& answer,
                                                     bool connectedOnly) {
    if (serial.empty()) {
        answer.error(BAD_REQUEST, "Serial Missing.");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(mMutex);
    for (const auto& entry : mRegistry) {
        if (entry.second->getSerial() != serial) continue;
        if (connectedOnly && !entry.second->connected()) break;
        return entry.second;
    }
    answer.error(BAD_REQUEST, "Device Not Found.");
    return nullptr;
}

// Needed as a separate method because shared_ptr return types cannot be covariant; the pointer
// converts to the base on return.
std::shared_ptr<DeviceBase> ConnectedDevices::findDeviceBase(const std::string& serial,
                                                             Response& answer, bool connectedOnly) {
    return findDevice(serial, answer, connectedOnly);
}

Response ConnectedDevices::getByState(const Json& body, bool connectedOnly) {
    // A body without members asks for the whole list. One that has members but an empty Serial
    // gets NOT_FOUND, not the list.
    if (!hasMembers(body)) return Response(OK, getDevicesJson(connectedOnly).dump(), {}, {});
    const auto device = findDevice(body["Serial"].string_value(), connectedOnly);
    if (!device) return Response::makeError(NOT_FOUND, "Device not found.");
    return Response(OK, device->getData().dump(), {}, {});
}

// The two modes differ in shape. All devices come as a plain array of records, connected ones as
// an object: with A1 and B2 connected it is {"Devices": ["A1", "B2"], "A1": {...}, "B2": {...}}.
Json ConnectedDevices::getDevicesJson(bool connectedOnly) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (!connectedOnly) {
        Json::array all;
        for (const auto& entry : mRegistry) all.push_back(entry.second->getData());
        return Json(std::move(all));
    }
    Json::array serials;
    Json::object list;
    for (const auto& entry : mRegistry) {
        if (!entry.second->connected()) continue;
        serials.emplace_back(entry.second->getSerial());
        list.emplace_back(entry.second->getSerial(), entry.second->getData());
    }
    // The serials are complete only after the loop, so the member that is to stand first is
    // inserted last.
    list.insert(list.begin(), {"Devices", Json(std::move(serials))});
    return Json(std::move(list));
}

// A "BSL" in the name settles the state without a request, and the name is cut at its last
// occurrence: "Unit 5 BSL" gives "Unit 5" and Device::BSL. Otherwise the device is asked for its
// state and the name is returned unchanged. A failed request counts as APP_OK.
std::pair<std::string, Device::State> ConnectedDevices::getDeviceState(const std::string& serial,
                                                                       const std::string& name) {
    const auto marker = name.rfind("BSL");
    if (name.size() >= 3 && marker != std::string::npos) {
        return {trim(name.substr(0, marker)), Device::BSL};
    }
    SyncInternal<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, getServer());
    const auto answer =
        sync.get("LegacyDevice/Access/" + serial + "/Dev/State", "", kLegacyTimeoutMs);
    Device::State state = Device::APP_OK;
    if (answer.status() == OK) state = deviceStateFromText(answer.mBody["State"].string_value());
    return {name, state};
}

void ConnectedDevices::updateDevice(const std::string& serial) {
    const auto device = findDevice(serial, true);
    if (!device) return;
    // Works on a copy: the registered device changes only through the PUT at the end, where the
    // record is validated again.
    Json::map data = device->getData().map_items();
    if (device->getType() == LT::kLegacyConnection) {
        SyncInternal<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, getServer());
        const auto info =
            sync.get("LegacyDevice/Access/" + serial + "/Dev/Info", "", kLegacyTimeoutMs);
        // Without fresh information no PUT is sent, and the device keeps its present record.
        if (info.status() != OK) return;
        if (!data.empty()) {
            // Starts from the existing members, so those not overwritten below survive the update.
            Json::map newInfo = data["DeviceInfo"].map_items();
            const auto state = getDeviceState(serial, data["DeviceInfo"]["Name"].string_value());
            newInfo["State"] = Json(toText(state.second));
            const std::string sw = info.mBody["deviceInfo"]["version"]["software"].string_value();
            // An empty version must not replace a known one. Both keys are written together so
            // that they agree.
            if (!sw.empty()) {
                newInfo["SwVersion"] = Json(sw);
                newInfo["sw"] = Json(sw);
            }
            data["DeviceInfo"] = Json(std::move(newInfo));
        }
    }
    Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, getServer());
    sync.put(privateApiRoot() + "/ConnectedDevices", Json(std::move(data)).dump(),
             kLegacyTimeoutMs);
}

// The caller holds mMutex. The device is noted in mErased before the map entry goes, since found
// is invalid afterwards. Only a weak reference is kept, so the list does not prolong the device's
// life. An unknown serial is ignored.
void ConnectedDevices::eraseLocked(const std::string& serial) {
    const auto found = mRegistry.find(serial);
    if (found == mRegistry.end()) return;
    // Pruning at each erase keeps expired references from piling up over many reconnects.
    pruneErasedLocked();
    mErased.push_back(found->second);
    mRegistry.erase(found);
}

void ConnectedDevices::pruneErasedLocked() {
    mErased.erase(
        std::remove_if(mErased.begin(), mErased.end(),
                       [](const std::weak_ptr<Device>& erased) { return erased.expired(); }),
        mErased.end());
}

// Gathers strong references under the lock, including erased devices that something still keeps
// alive, so that none can vanish while its jobs are being ended.
void ConnectedDevices::endDeviceJobs() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        for (const auto& entry : mRegistry) devices.push_back(entry.second);
        pruneErasedLocked();
        for (const auto& erased : mErased) {
            if (auto device = erased.lock()) devices.push_back(std::move(device));
        }
    }
    // A job may report through this node and the registry's lock: neither is held here.
    for (const auto& device : devices) device->stopJobs();
    // Every device is told to stop before the first wait, so the jobs can wind down side by side
    // instead of one device after another.
    for (const auto& device : devices) device->waitForJobs();
}

// The connector is stored for devices that makeDevice() creates later and handed to those already
// registered.
void ConnectedDevices::setDeviceConnector(std::weak_ptr<DeviceConnector> connector) {
    std::lock_guard<std::mutex> guard(mMutex);
    mConnector = connector;
    for (const auto& entry : mRegistry) entry.second->setDeviceConnector(connector);
}

}  // namespace KDX
