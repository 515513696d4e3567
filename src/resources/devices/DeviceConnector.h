#pragma once

#include "core/common/Json.h"
#include "core/kdx/DeviceConnectorBase.h"
#include "core/kdx/Server.h"
#include "resources/devices/ConnectingDevices.h"
#include "resources/devices/ConnectionTypeText.h"
#include "resources/devices/DeviceListener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace KDX {

class ConnectedDevices;
class Device;
namespace LT {
class Lattice;
class LatticeBase;
}  // namespace LT

// Turns reports about devices (discovered, lost, legacy device connected or gone) into
// connected devices of the resource server: posts them to "ConnectedDevices", marks lost ones
// disconnected and deletes their nodes, publishes the progress on "ConnectingDevices" and
// calls the connection callbacks of the data resources.
class DeviceConnector : public DeviceListener, public DeviceConnectorBase {
public:
    enum class ConnectionState { Connected = 0, Disconnected = 1 };
    using ConnectionCallback = std::function<void(const std::string&, ConnectionState)>;
    using Record = ltjson::Json::map;

    static const char* const kInfoField;
    static const char* const kConnectionField;
    static const char* const kSwVersionField;
    static const char* const kVariantField;
    static const char* const kSwField;
    static const char* const kHwField;
    static const char* const kSerialField;
    static const char* const kSerialVisibleField;
    static const char* const kTypeField;
    static const char* const kDescriptionField;
    static const char* const kNameField;
    static const char* const kAddressField;
    static const char* const kUuidField;
    static const char* const kStateField;

    // The time the post of a connecting device waits for its answer.
    static constexpr std::uint64_t kPostTimeoutMs = 5000;

    DeviceConnector(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                    std::weak_ptr<LT::LatticeBase> lattice);
    ~DeviceConnector() override;

    // From here on the connector takes no new work: every report, connect and event is
    // dropped, the connecting events still queued are not sent. Returns once the calls already
    // under way (on other threads) and the connect threads have ended, so that nothing of the
    // connector calls the server after it.
    void shutdown() override;

    void doLtDeviceDiscovered(LT::ConnectionType type, const std::string& serial,
                              const std::string& description, const std::string& device,
                              const std::string& address);
    void doLtDeviceLost(const std::string& serial, const std::string& address, bool forced);
    void resetDeviceConnection(const std::string& serial) override;

    void doDeviceConnected(const std::string& name, const std::string& serial,
                           const std::string& swVersion, const std::string& visibleSerial) override;
    void doDeviceConnected(const std::string& name, const std::string& serial,
                           const std::string& variant, const std::string& hwVersion,
                           const std::string& swVersion, const std::string& visibleSerial) override;
    void doDeviceDisconnected(const std::string& serial, const std::string& address) override;

    void connectDevice(const std::string& serial, const ltjson::Json& connection,
                       const ltjson::Json& info);

    void doConnectionEvent(const std::string& serial, ConnectingDevices::State state,
                           const std::string& address);
    void getConnectingContract(const std::string& serial, const std::string& address,
                               ConnectingDevices::State state, ltjson::Json::map& contract);

    std::shared_ptr<Device> findDevice(const std::string& serial) const;
    // A copy of the record of a device discovered without a serial, once its route names the
    // serial; the middleware client is told the device's connection type.
    bool mapAddressToSerial(const std::string& address, const std::string& serial, Record& record);

    std::uint32_t addConnectionCallback(ConnectionCallback callback);
    void removeConnectionCallback(std::uint32_t id);
    void callConnectionCallbacks(const std::string& serial, ConnectionState state) const;

    // A route to the device came up: matches it to its discovery record on a thread of its own.
    void ltConnected(const std::string& serial, std::uint8_t ltId);
    // The address under which the device with this routing id was discovered.
    bool findDeviceWithLtId(std::uint8_t ltId, std::string& address);
    // Completes the device information from the device; false when it did not answer.
    bool ltUpdateDevice(const std::string& serial, Record& info, bool afterModeSwitch);
    // The device mode, 0 when it could not be read.
    std::uint8_t ltGetMode(const std::string& serial);
    // Sets the clock of a device in application mode unless the settings say not to.
    bool ltAppReady(const std::string& serial);
    // How long a device that switched modes is left to settle before it is asked again.
    void setModeSwitchPauses(std::chrono::milliseconds application,
                             std::chrono::milliseconds other);
    // Connect threads started and not yet joined.
    std::size_t connectThreads() const;

    std::size_t discoveredSerials() const;
    std::size_t discoveredLtDevicesWithSerial() const;
    std::size_t discoveredLtDevicesWithAddress() const;
    // Devices whose route was lost while discovery still lists them.
    std::size_t devicesAwaitingRoute() const;

private:
    // Refuses a serial that cannot name a node; logs the refusal.
    static bool acceptSerial(const std::string& serial, const char* report);
    std::shared_ptr<ConnectedDevices> connectedDevices() const;
    // The middleware node, when it is the service's own.
    std::shared_ptr<LT::Lattice> middleware() const;
    void deleteNode(const std::string& serial) const;
    // The route to the device went: lost as any other report, but the device's discovery
    // record waits for the route to come back, as discovery still lists the device.
    void ltRouteLost(const std::string& serial);
    void lost(const std::string& serial, const std::string& address, bool forced, bool routeOnly);
    // Starts a connect thread; the caller holds the devices mutex.
    void connectToLtDevice(const std::string& serial, std::uint8_t ltId, Record record, bool known);
    void runConnect(const std::string& serial, std::uint8_t ltId, Record info, bool known);
    // Joins the connect threads that have finished; the caller holds the threads lock.
    void pruneConnectThreads();
    // Waits for the time given or for shutdown; false on shutdown.
    bool settle(std::chrono::milliseconds pause);
    // Held by each call that may reach the server; false, and nothing held, after shutdown.
    class Work;

    const Server* mServer;
    Server::Function mRequestCallback;
    std::weak_ptr<ConnectedDevices> mConnectedDevices;
    std::weak_ptr<LT::LatticeBase> mLattice;

    mutable std::mutex mDevicesLock;
    std::unordered_map<std::string, Record> mBySerial;
    std::unordered_map<std::string, Record> mByAddress;
    std::set<std::string> mDiscoveredSerials;
    // Records of devices lost by their route alone, by serial, until the route comes back (it
    // is then connected again) or discovery stops listing the device.
    std::unordered_map<std::string, Record> mAwaitingRoute;

    std::mutex mDisconnectLock;
    std::set<std::string> mDisconnectedWhileConnecting;
    // Serials whose post is on its way; a second connect of one of them sends nothing.
    std::set<std::string> mPosting;

    std::mutex mConnectingStateLock;
    std::unordered_map<std::string, ConnectingDevices::State> mLastConnectingState;
    // Sends the connecting events one at a time, in the order they were made.
    class OrderedPuts;
    std::shared_ptr<OrderedPuts> mConnectingEvents;

    std::mutex mLostLock;

    struct ConnectThread {
        std::thread mThread;
        std::shared_ptr<std::atomic<bool>> mDone;
    };
    mutable std::mutex mThreadsLock;
    std::vector<ConnectThread> mConnectThreads;
    std::mutex mStopLock;
    std::condition_variable mStopCondition;
    bool mStopping = false;
    // The threads inside a call that holds Work, once per call (calls nest).
    std::vector<std::thread::id> mWorking;
    std::chrono::milliseconds mAppModePause{11000};
    std::chrono::milliseconds mOtherModePause{3000};

    mutable std::mutex mCallbackLock;
    std::uint32_t mNextCallbackId = 1;
    std::map<std::uint32_t, ConnectionCallback> mCallbacks;
};

}  // namespace KDX
