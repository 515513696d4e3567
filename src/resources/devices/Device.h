#pragma once

#include "core/common/Json.h"
#include "core/kdx/DeviceBase.h"
#include "core/kdx/ServerNode.h"
#include "resources/devices/ConnectionTypeText.h"
#include "resources/devices/DeviceWorker.h"

#include <atomic>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace KDX {

class DeviceConnector;
class TaskManager;
namespace LT {
class LatticeBase;
}

// One known device: its record (the device JSON the device resources accept and list), its
// worker, and its node below the tree's root, named by the serial, which forwards every
// request at or below it to where the device lives.
class Device : public DeviceWorker, public ServerNode<JsonStringBody>, public DeviceBase {
public:
    enum State { APP_OK = 0, APP_NOK = 1, BSL = 2, OFFLINE = 3, UNKNOWN = 4 };

    // The path of the device library node below the tree's root.
    static const char* const kDevicesLibrary;
    // The middleware time-out of a forwarded request.
    static constexpr std::uint64_t kForwardTimeoutMs = 10000;
    // The time-out of the blocking library delete.
    static constexpr std::uint64_t kLibraryTimeoutMs = 5000;

    Device(const std::string& serial, const Server* server, std::weak_ptr<TaskManager> taskManager,
           std::weak_ptr<LT::LatticeBase> lattice, std::weak_ptr<DeviceConnector> connector,
           const ltjson::Json& body);
    ~Device() override;

    // The serial of a device body, "" when there is none.
    static std::string validateSerial(const ltjson::Json& body);
    // Serials name nodes and go into internal URIs: letters, digits, '_' and '-' only, 1 to 64.
    static bool isSafeSerial(const std::string& serial);
    // A simulator's endpoint as discovery names it in the port, "127.0.0.1:9312": true, with
    // its address and port apart, when both are there.
    static bool splitEndpoint(const std::string& text, std::string& address, std::int64_t& port);

    // Fills the record from the body; takes no lock.
    bool validate(const ltjson::Json& body);
    // Whether the last validation left a record the device resources can use: a valid one, or
    // a legacy one that lacks only its friendly name.
    bool accepted() const;
    bool update(const ltjson::Json& body);
    void updateInfo(const ltjson::Json::map& fields);
    // An empty root stands for the root of the device's own tree.
    void setConnected(bool connected, const std::shared_ptr<Node>& root);
    ltjson::Json getData() const;

    bool connected() override;
    ltjson::Json getDeviceInfo() const;
    ltjson::Json getConnectionInfo() const;
    virtual bool isLumiframe() const;
    virtual bool valid() const;
    virtual std::string getSerial() const;
    virtual LT::ConnectionType getType() const;
    int deviceType() const override { return static_cast<int>(getType()); }

    State getState() const;
    void setState(State state);

    void updateCache(const std::shared_ptr<Node>& root);
    void invalidateCache(const std::shared_ptr<Node>& root = {});
    static std::shared_ptr<ServerNode<JsonPTreeBody>> getDevicesLibrary(
        const std::shared_ptr<Node>& root);

    void deviceLost(const std::string& serial) override;
    void resetDeviceConnection(const std::string& serial) override;
    void setDeviceConnector(std::weak_ptr<DeviceConnector> connector);

    using ServerNode<JsonStringBody>::post;
    using ServerNode<JsonStringBody>::get;
    using ServerNode<JsonStringBody>::put;
    using ServerNode<JsonStringBody>::del;
    Response post(const Header& header, const std::string& body) override;
    Response get(const Header& header, const std::string& body) override;
    Response put(const Header& header, const std::string& body) override;
    Response del(const Header& header, const std::string& body) override;

    Response op(CallType type, const Header& header, const std::string& body);
    // Takes the device out of the tree, marked not connected, and tells the listeners.
    Response delThisDevice();

private:
    enum Validation { kValid, kUnnamedLegacy, kInvalid };

    Validation check(const ltjson::Json& body);
    Response legacyOp(CallType type, const Header& header, const std::string& body);
    Response forwardLegacy(CallType type, const Header& header, const std::string& body);
    Response middlewareOp(CallType type, const Header& header, const std::string& body);

    // The same reads for callers that hold the device mutex; a missing member is logged
    // under the getter's name and reads as null.
    const ltjson::Json& recordMemberLocked(const char* name, const char* getter) const;
    const ltjson::Json& deviceInfoLocked() const;
    const ltjson::Json& connectionInfoLocked() const;
    bool validLocked() const { return !mRecord.empty(); }
    LT::ConnectionType typeLocked() const;
    void updateCacheLocked(const std::shared_ptr<Node>& root);

    mutable std::mutex mMutex;
    ltjson::Json::map mRecord;
    // Whether the record holds anything; read without the lock, so that walking the registry
    // for a serial waits for no device.
    std::atomic<bool> mValid{false};
    LT::ConnectionType mType = LT::ConnectionType::Unknown;
    State mState = UNKNOWN;
    bool mAccepted = false;
    std::weak_ptr<TaskManager> mTaskManager;
    std::weak_ptr<LT::LatticeBase> mLattice;
    std::weak_ptr<DeviceConnector> mConnector;
};

std::ostream& operator<<(std::ostream& out, Device::State state);
// Reads one word; a text that names no state gives UNKNOWN.
std::istream& operator>>(std::istream& in, Device::State& state);
std::string toText(Device::State state);
Device::State deviceStateFromText(const std::string& text);

}  // namespace KDX
