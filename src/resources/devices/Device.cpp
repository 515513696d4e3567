/*
 * Keeps one device's record as checked JSON and answers the requests that reach its node. Bodies
 * pass through check, which picks the connection members by type; setConnected also offers a
 * summary to the device library. Requests go through op to the legacy resource or to the lattice,
 * except a delete of the node itself. mMutex guards the record, type, state and connector and is
 * not recursive: methods ending in Locked need it held, and the other locking methods must not be
 * called with it held.
 */
#include "resources/devices/Device.h"

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/kdx/Event.h"
#include "core/kdx/LatticeBase.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Server.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TaskManager.h"
#include "platform/url/Url.h"
#include "resources/devices/DeviceConnector.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>

namespace KDX {
namespace {

using ltjson::Json;

// A state's number is its position here, with UNKNOWN (4) just past the end. A new state needs its
// text and a higher bound in toText and deviceStateFromText.
const char* const kStateTexts[] = {"APP_OK", "APP_NOK", "BSL", "OFFLINE"};

bool hasMembers(const Json& value) {
    return value.type() == Json::OBJECT && !value.object_items().empty();
}

Json::map members(const Json& value) {
    return value.type() == Json::OBJECT ? value.map_items() : Json::map();
}

Json integer(std::int64_t value) { return Json(static_cast<long long>(value)); }

// A decimal number of a few digits, else 0.
std::int64_t decimal(const std::string& text) {
    // Nine digits reach 999999999 at most, so value cannot overflow. The text "0" and bad text
    // give the same result, and callers take both as no number.
    if (text.empty() || text.size() > 9) return 0;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void logError(const char* text) { ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", text); }

}  // namespace

const char* const Device::kDevicesLibrary = "DevicesLibrary";

// A body that fails validation does not throw: the object exists all the same, and its creator has
// to ask accepted(). validate needs no lock here because no other thread knows the object yet.
Device::Device(const std::string& serial, const Server* server,
               std::weak_ptr<TaskManager> taskManager, std::weak_ptr<LT::LatticeBase> lattice,
               std::weak_ptr<DeviceConnector> connector, const Json& body)
    : ServerNode(serial, server, true),
      mTaskManager(std::move(taskManager)),
      mLattice(std::move(lattice)),
      mConnector(std::move(connector)) {
    validate(body);
}

Device::~Device() {
    // Jobs use the whole device: they end before any of it goes.
    waitForJobs();
}

// The top-level Serial wins, then DeviceInfo's Serial, then its SerialVisible. A body with just
// SerialVisible "A1" inside DeviceInfo gives A1.
std::string Device::validateSerial(const Json& body) {
    if (!hasMembers(body)) {
        logError("Device::validate error: data was empty.");
        return {};
    }
    std::string serial = body["Serial"].string_value();
    if (serial.empty()) {
        const Json& info = body["DeviceInfo"];
        serial = info["Serial"].string_value();
        if (serial.empty()) serial = info["SerialVisible"].string_value();
    }
    return serial;
}

bool Device::splitEndpoint(const std::string& text, std::string& address, std::int64_t& port) {
    // The last colon splits, so the address may hold colons itself: "::1:80" gives "::1" and 80.
    // The outputs are written only on success.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::int64_t number = decimal(text.substr(colon + 1));
    if (number == 0) return false;
    address = text.substr(0, colon);
    port = number;
    return true;
}

bool Device::isSafeSerial(const std::string& serial) {
    if (serial.empty() || serial.size() > 64) return false;
    return std::all_of(serial.begin(), serial.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_' || c == '-';
    });
}

// One check gives two answers: the return value is true only for kValid, while mAccepted is also
// true for kUnnamedLegacy. update calls this with mMutex held, so locking here would deadlock.
bool Device::validate(const Json& body) {
    const Validation result = check(body);
    mAccepted = result != kInvalid;
    return result == kValid;
}

bool Device::accepted() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mAccepted;
}

// Without a serial nothing is written. After that each outcome leaves Serial, DeviceInfo and
// Connection in the record, so kInvalid can go together with a true mValid.
Device::Validation Device::check(const Json& body) {
    const std::string serial = validateSerial(body);
    if (serial.empty()) {
        logError("Device::validate error: serial was empty.");
        return kInvalid;
    }
    mRecord["Serial"] = Json(serial);
    mValid = true;

    const Json& info = body["DeviceInfo"];
    const Json& given = body["Connection"];
    // A body without a Connection member is read as flat, with Type, Port and the rest beside
    // Serial.
    const Json& connection = given.type() != Json::NUL ? given : body;
    const std::string typeText = connection["Type"].string_value();
    mType = LT::connectionTypeFromText(typeText);
    mRecord["DeviceInfo"] = info;

    // Starting from the stored members keeps those the type's case below does not set. During
    // update they are the body's own, since it has just replaced the record.
    const auto current = mRecord.find("Connection");
    Json::map conn = current != mRecord.end() ? members(current->second) : Json::map();
    conn["Type"] = Json(typeText);

    Validation result = kValid;
    // The numbers are positions in the table of connection type texts. Local (0) and USB (5) reach
    // default and are valid with no further members.
    switch (static_cast<unsigned>(mType)) {
        case 1:  // Legacy
            // A legacy device without a name stays usable: validate returns false, yet accepted()
            // is true.
            if (info["Name"].string_value().empty()) {
                logError("Device::validate error: ConnectionType::LEGACY Name was empty");
                result = kUnnamedLegacy;
            } else if (connection["UUID"].type() == Json::STRING) {
                conn["UUID"] = connection["UUID"];
            }
            break;
        case 2: {  // UART
            conn["PortName"] = Json(connection["PortName"].string_value());
            conn["BaudRate"] = integer(connection["BaudRate"].int_value());
            conn["DataBits"] = integer(connection["DataBits"].int_value());
            conn["Parity"] = Json(connection["Parity"].string_value());
            const Json& stopBits = connection["StopBits"];
            // Kept as a floating-point number so that 1.5 stop bits survive; a missing value means
            // one.
            conn["StopBits"] = Json(stopBits.type() == Json::NUL ? 1.0 : stopBits.number_value());
            conn["FlowControl"] = Json(connection["FlowControl"].string_value());
            break;
        }
        case 3:    // TCP
        case 4: {  // UDP
            std::string address = connection["Address"].string_value();
            std::int64_t port = connection["Port"].int_value();
            if (port == 0) splitEndpoint(connection["Port"].string_value(), address, port);
            if (port == 0 || address.empty()) {
                logError(
                    "Device::validate error: Simulator TCP or UDP address was missing or "
                    "malformed.");
                result = kInvalid;
                break;
            }
            conn["Address"] = Json(address);
            conn["Port"] = integer(port);
            break;
        }
        case 6:  // BLE
            conn["UUID"] = Json(connection["UUID"].string_value());
            break;
        case 7:  // AUTO
            conn["PortName"] = Json(connection["PortName"].string_value());
            break;
        default:
            break;
    }
    mRecord["Connection"] = Json(std::move(conn));
    return result;
}

// Replaces the whole record except a LastDisconnectedTime already known, which wins over one in
// the body. An empty body leaves the record as it is and returns true. The replacement comes
// before the check, so false does not mean that the old record is still there.
bool Device::update(const Json& body) {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto last = mRecord.find("LastDisconnectedTime");
    const std::string keep = last != mRecord.end() ? last->second.string_value() : std::string();
    const bool given = hasMembers(body);
    if (given) mRecord = body.map_items();
    if (!keep.empty()) mRecord["LastDisconnectedTime"] = Json(keep);
    mValid = !mRecord.empty();
    return given ? validate(body) : true;
}

// Merges the fields into a copy and feeds it back through update: with sw "1.0" and Mode 1 stored,
// a field sw "1.1" changes sw and keeps Mode. getData, update and setConnected each take the lock
// themselves.
void Device::updateInfo(const Json::map& fields) {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Device::updateInfo started.");
    if (fields.empty()) return;
    Json::map data = members(getData());
    if (data.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Device::updateInfo missing %s",
                     "DeviceInfo");
        return;
    }
    Json::map info = members(data["DeviceInfo"]);
    for (const auto& field : fields) info[field.first] = field.second;
    data["DeviceInfo"] = Json(std::move(info));
    if (!update(Json(std::move(data)))) logError("Device::updateInfo validation failure");
    // Runs even after a failed validation, so the connect time is stamped in either case.
    setConnected(true, nullptr);
}

// Stamps only the time of the new state; the other one stays. The library PUT runs under mMutex,
// so nothing it calls on this thread may lock this device again.
void Device::setConnected(bool connected, const std::shared_ptr<Node>& root) {
    const auto now = boost::posix_time::second_clock::local_time();
    const std::string text = Util::TimeToString(now, true);
    std::lock_guard<std::mutex> guard(mMutex);
    mRecord[connected ? "LastConnectedTime" : "LastDisconnectedTime"] = Json(text);
    mRecord["Connected"] = Json(connected);
    updateCacheLocked(root);
}

// DeviceInfo is left out when empty, Serial and Connected get defaults, and the times appear only
// when known. Other record members are not handed out, so updateInfo, which writes this value
// back, drops them.
Json Device::getData() const {
    Json::object data;
    std::lock_guard<std::mutex> guard(mMutex);
    try {
        const Json& info = deviceInfoLocked();
        if (hasMembers(info)) data.emplace_back("DeviceInfo", info);
        const auto serial = mRecord.find("Serial");
        data.emplace_back("Serial", serial != mRecord.end() ? serial->second : Json(""));
        data.emplace_back("Connection", connectionInfoLocked());
        const auto connected = mRecord.find("Connected");
        data.emplace_back("Connected",
                          connected != mRecord.end() ? connected->second : Json(false));
        for (const char* key : {"LastConnectedTime", "LastDisconnectedTime"}) {
            const auto time = mRecord.find(key);
            if (time != mRecord.end()) data.emplace_back(key, time->second);
        }
    } catch (const std::exception&) {
        // What was built so far is the answer.
    }
    return Json(std::move(data));
}

// check does not write Connected: until setConnected or an update that carries it does, this read
// is logged and works on a null.
bool Device::connected() {
    std::lock_guard<std::mutex> guard(mMutex);
    return recordMemberLocked("Connected", "connected").bool_value();
}

const Json& Device::recordMemberLocked(const char* name, const char* getter) const {
    // Static, so that a reference to it outlives the call. The other result points into mRecord
    // and holds only while the caller keeps mMutex.
    static const Json kNull;
    const auto found = mRecord.find(name);
    if (found == mRecord.end()) {
        logError(("Device::" + std::string(getter) + "() out of bounds.").c_str());
        return kNull;
    }
    return found->second;
}

const Json& Device::deviceInfoLocked() const {
    return recordMemberLocked("DeviceInfo", "getDeviceInfo");
}

const Json& Device::connectionInfoLocked() const {
    return recordMemberLocked("Connection", "getConnectionInfo");
}

Json Device::getDeviceInfo() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return deviceInfoLocked();
}

Json Device::getConnectionInfo() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return connectionInfoLocked();
}

bool Device::isLumiframe() const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto found = mRecord.find("DeviceInfo");
    if (found == mRecord.end()) return false;
    const Json& id = found->second["hwCompatibilityId"];
    return id.type() == Json::STRING && id.string_value() == "C";
}

bool Device::valid() const { return mValid; }

// Gives the node's name, not the record's Serial, so it needs no lock; it is empty while the
// record is.
std::string Device::getSerial() const { return valid() ? getName() : std::string(); }

LT::ConnectionType Device::typeLocked() const {
    return validLocked() ? mType : LT::ConnectionType::Unknown;
}

LT::ConnectionType Device::getType() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return typeLocked();
}

Device::State Device::getState() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mState;
}

void Device::setState(State state) {
    std::lock_guard<std::mutex> guard(mMutex);
    mState = state;
}

std::shared_ptr<ServerNode<JsonPTreeBody>> Device::getDevicesLibrary(
    const std::shared_ptr<Node>& root) {
    if (!root) return nullptr;
    // Null when the node is missing and also when it takes another kind of body; callers then skip
    // their library work.
    return std::dynamic_pointer_cast<ServerNode<JsonPTreeBody>>(root->find(kDevicesLibrary, true));
}

void Device::updateCache(const std::shared_ptr<Node>& root) {
    std::lock_guard<std::mutex> guard(mMutex);
    updateCacheLocked(root);
}

void Device::updateCacheLocked(const std::shared_ptr<Node>& given) {
    const auto root = given ? given : getRoot();
    const auto library = getDevicesLibrary(root);
    if (!library) return;
    const Json& info = deviceInfoLocked();
    const std::string productName = info["productName"].string_value();
    const std::string variant = info["variant"].string_value();
    // Only non-legacy devices with a product name and a variant get an entry. The name test
    // ignores case, so "Demo Application" is left out.
    if (productName.empty() || lower(productName).find("application") != std::string::npos ||
        variant.empty() || typeLocked() == LT::kLegacyConnection) {
        return;
    }
    std::string sw = info["sw"].string_value();
    if (sw.empty()) sw = "0.0.1";
    const Json entry(Json::object{
        {"Name", Json(productName)},
        {"Serial", Json(getName())},
        {"Model", Json(variant)},
        {"HwVersion", Json(info["hwCompatibilityId"].string_value())},
        {"Descriptors", Json(Json::object{{"SwVersion", Json(sw)}})},
        {"LastKnownState", integer(info["Mode"].int_value())},
    });
    const Header header(CUSTOM_STATUS, std::string(kDevicesLibrary) + "/" + getName(), 0, {}, 0);
    auto converted = JsonPTreeBody::convert(entry.dump());
    Response answer = converted.first;
    // An empty answer means the conversion worked; otherwise the PUT is skipped and the
    // conversion's error is logged below.
    if (answer.empty()) answer = library->forward(PUT, header, converted.second);
    // OK alone is not enough: a message, location or error text also counts as a failure. It is
    // only logged, and the caller's change to the record stands.
    if (answer.status() != OK || !answer.message().empty() || !answer.location().empty() ||
        !answer.errorText().empty()) {
        const std::string text = answer.errorText().empty() ? "unknown error" : answer.errorText();
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DevicesLibrary returned %d, \"%s\"",
                     static_cast<int>(answer.status()), text.c_str());
    }
}

void Device::invalidateCache(const std::shared_ptr<Node>& given) {
    // getType releases the lock again, so the blocking delete below does not hold up other users
    // of the record.
    if (getType() == LT::kLegacyConnection) return;
    const auto root = given ? given : getRoot();
    if (!getDevicesLibrary(root)) return;
    Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, getServer());
    sync.del(privateProtocolPrefix() + kDevicesLibrary + "/" + getName(), "", kLibraryTimeoutMs);
}

// The address is the connection's UUID, or empty when there is no text UUID. The shared pointer
// taken under the lock keeps the connector alive for the call that follows.
void Device::deviceLost(const std::string& serial) {
    std::string address;
    std::shared_ptr<DeviceConnector> connector;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (typeLocked() == LT::kLegacyConnection) {
            logError("Device::deviceLost not supported for legacy devices");
            return;
        }
        const Json& uuid = connectionInfoLocked()["UUID"];
        if (uuid.type() == Json::STRING) address = uuid.string_value();
        connector = mConnector.lock();
    }
    // The connector takes the registry's locks: none of ours is held.
    if (connector) connector->doLtDeviceLost(serial, address, true);
}

void Device::resetDeviceConnection(const std::string& serial) {
    std::shared_ptr<DeviceConnector> connector;
    {
        // Covers only the read of mConnector, which setDeviceConnector may be replacing; the call
        // itself runs unlocked.
        std::lock_guard<std::mutex> guard(mMutex);
        connector = mConnector.lock();
    }
    if (connector) connector->resetDeviceConnection(serial);
}

void Device::setDeviceConnector(std::weak_ptr<DeviceConnector> connector) {
    std::lock_guard<std::mutex> guard(mMutex);
    mConnector = std::move(connector);
}

Response Device::post(const Header& header, const std::string& body) {
    return op(POST, header, body);
}
Response Device::get(const Header& header, const std::string& body) {
    return op(GET, header, body);
}
Response Device::put(const Header& header, const std::string& body) {
    return op(PUT, header, body);
}

Response Device::del(const Header& header, const std::string& body) {
    const auto url = platform::Url::parse(header.mUri);
    const std::string path = url ? url->path() : std::string();
    // Only a delete aimed at the node itself removes the device. One with a longer path, or with a
    // URI that does not parse, is forwarded.
    if (url && (path.empty() || path == "/")) return delThisDevice();
    return op(DEL, header, body);
}

Response Device::op(CallType type, const Header& header, const std::string& body) {
    // Turning other calls away here lets middlewareOp treat its default case as GET.
    if (type != POST && type != GET && type != PUT && type != DEL) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Unsupported device operation");
    }
    if (getType() == LT::kLegacyConnection) return legacyOp(type, header, body);
    return middlewareOp(type, header, body);
}

// One legacy request runs at a time: one that finds the worker in another state than kIdle gets
// CONFLICT at once instead of waiting.
Response Device::legacyOp(CallType type, const Header& header, const std::string& body) {
    // The check and the reservation are one step, so that two requests never both pass.
    if (!changeWorkerState(kIdle, kReserved)) {
        return Response::makeError(CONFLICT, "Device is busy");
    }
    // Created after the reservation succeeds, so a refused request cannot free another's. Its
    // destructor gives the worker back on each return and on an exception.
    struct Release {
        DeviceWorker& worker;
        ~Release() { worker.changeWorkerState(kReserved, kIdle); }
    } release{*this};
    return forwardLegacy(type, header, body);
}

Response Device::forwardLegacy(CallType type, const Header& header, const std::string& body) {
    std::string uri = header.mUri;
    const std::string inserted = "LegacyDevice/Access/";
    const auto scheme = uri.find("://");
    if (scheme != std::string::npos) {
        uri.insert(scheme + 3, inserted);
    } else {
        uri = publicProtocolPrefix() + inserted + uri;
    }
    Header forwarded(header);
    forwarded.setUri(uri + header.mQuery);

    const auto target = getRoot()->find("LegacyDevice/Access", true);
    // The target may take JSON or a property tree, and the casts find out which. A missing target
    // fails both and ends in the error at the bottom.
    if (auto* json = dynamic_cast<ServerNode<JsonBody>*>(target.get())) {
        Json parsed;
        if (!body.empty()) {
            std::string error;
            parsed = Json::parse(body, error);
            if (!error.empty()) return Response::makeError(BAD_REQUEST, "invalid content");
        }
        return json->forward(type, forwarded, parsed);
    }
    if (auto* tree = dynamic_cast<ServerNode<JsonPTreeBody>*>(target.get())) {
        // A tree target gets GET and PUT alone; POST and DEL fall through to the error.
        if (type == GET || type == PUT) {
            auto converted = JsonPTreeBody::convert(body);
            if (!converted.first.empty()) return converted.first;
            return tree->forward(type, forwarded, converted.second);
        }
    }
    return Response::makeError(INTERNAL_SERVER_ERROR, "Unsupported device operation");
}

Response Device::middlewareOp(CallType type, const Header& header, const std::string& body) {
    // Holding the shared pointer keeps the lattice alive until the blocking sync returns.
    const auto lattice = mLattice.lock();
    if (!lattice) return Response::makeError(INTERNAL_SERVER_ERROR, "No lattice available");
    const std::string path = header.mUri + header.getQuery(true);
    int operation = LT::LatticeBase::kGet;
    switch (type) {
        case POST:
            operation = LT::LatticeBase::kPost;
            break;
        case PUT:
            operation = LT::LatticeBase::kPut;
            break;
        case DEL:
            operation = LT::LatticeBase::kDelete;
            break;
        default:
            break;
    }
    return lattice->sync(operation, getSerial(), path, body, kForwardTimeoutMs, true);
}

// setConnected gets no root and finds the library through the device's own tree, so it has to run
// before detachMe. A missing task manager or server skips its step, and the answer is OK all the
// same.
Response Device::delThisDevice() {
    setConnected(false, nullptr);
    const std::string serial = getSerial();
    if (const auto taskManager = mTaskManager.lock()) {
        const std::string uri = publicApiRoot() + "/ConnectedDevices";
        // The event has the form of a DELETE on ConnectedDevices answered with OK, its body naming
        // just the serial.
        const std::string event = Event::create(Json(Json::object{{"Serial", Json(serial)}}).dump(),
                                                DEL, uri, Response(OK, {}, {}, {}));
        taskManager->sendEvents(uri, event, false);
    }
    if (const Server* server = getServer()) {
        const std::string body =
            Json(Json::object{{"Serial", Json(serial)}, {"Operation", Json("Unsubscribe")}}).dump();
        server->post(privateApiRoot() + "/EventListener", body,
                     Server::Function([](std::uint32_t, CallType, const Header&, const void*) {
                         return Response();
                     }));
    }
    detachMe();
    return Response(OK, {}, {}, {});
}

std::string toText(Device::State state) {
    // A number outside 0 to 3 gives UNKNOWN instead of reading past the table.
    const auto value = static_cast<unsigned>(state);
    return value < 4 ? kStateTexts[value] : "UNKNOWN";
}

Device::State deviceStateFromText(const std::string& text) {
    for (unsigned value = 0; value < 4; ++value) {
        if (text == kStateTexts[value]) return static_cast<Device::State>(value);
    }
    return Device::UNKNOWN;
}

std::ostream& operator<<(std::ostream& out, Device::State state) { return out << toText(state); }

std::istream& operator>>(std::istream& in, Device::State& state) {
    std::string word;
    in >> word;
    // A failed read leaves word empty, which names no state: the caller gets UNKNOWN, and the
    // stream keeps its fail bit.
    state = deviceStateFromText(word);
    return in;
}

}  // namespace KDX
