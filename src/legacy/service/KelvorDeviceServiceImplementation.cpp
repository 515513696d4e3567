/*
 * Keeps a map of connected devices by serial and answers the client's calls by finding a record
 * there and handing the work to it or to its driver. The device manager's found and lost callbacks
 * feed it: a found device is put in a queue, and the service thread takes it from there, registers
 * it, makes it current if no other is, and reports it to the client. Devices that are rebooting
 * sit in a second queue until they are ready. init must come before enableConnections, because it
 * installs the callbacks and starts the thread. Where locks nest, mNewDevicesMutex is taken first.
 * Shutdown ends the updates, then the thread, then the device manager.
 */
#include "legacy/service/KelvorDeviceServiceImplementation.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/VellumException.h"
#include "core/common/Version.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/model/timeline/LogbookUtil.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/service/FirmwareUpdate.h"
#include "legacy/service/LogbookListener.h"
#include "legacy/service/SGEEUpdate.h"
#include "legacy/service/VellumInit.h"
#include "legacy/webservice/WebService.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <exception>
#include <sstream>
#include <utility>

namespace Vellum {
namespace MobileService {

namespace {

// The tree as an XML document, one tab per level.
std::string toXml(const boost::property_tree::ptree& tree) {
    std::ostringstream out;
    // write_xml throws an exception derived from std::exception when it fails. getLogBook and
    // getConnectedDeviceInfo catch that and return false.
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

// Logs and returns the result in one call, so a caller can end with `return notSupported(...)`.
// __LINE__ is the line in this helper, so the operation name is what tells the log reader which
// method refused.
DeviceResult notSupported(const char* operation, const std::string& serial) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "KelvorDeviceServiceImplementation::%s: Device '%s' not supported", operation,
                 serial.c_str());
    return DEVICE_RESULT_NOT_SUPPORTED;
}

// Logs that the operation found no connected device with the serial.
void notConnected(const char* operation, const std::string& serial) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "KelvorDeviceServiceImplementation::%s: Device (%s) not connected", operation,
                 serial.c_str());
}

using DeviceQueue = std::queue<std::shared_ptr<ConnectedDevice>>;

// The queue without the devices whose driver is `device`; those without a driver stay.
DeviceQueue replaceQueue(DeviceQueue& queue, const std::shared_ptr<EndDevice>& device) {
    // std::queue cannot be searched, so the argument is drained and the survivors are copied in
    // their old order. The argument is empty afterwards, which is why callers assign the result
    // back to it. With the drivers A, B, none and `device` A, the result holds B, none. Callers
    // rule out a null `device`, which would match the records without a driver.
    DeviceQueue kept;
    while (!queue.empty()) {
        if (queue.front()->getDevice() != device) kept.push(queue.front());
        queue.pop();
    }
    return kept;
}

}  // namespace

KelvorDeviceServiceImplementation::KelvorDeviceServiceImplementation()
    : KelvorDeviceServiceImplementation(Vellum::getDataDirectory(), Vellum::getConfigDirectory(),
                                        Vellum::getTmpDirectory()) {}

// Only stores the directories. They take effect when init passes them to Vellum::setPaths.
KelvorDeviceServiceImplementation::KelvorDeviceServiceImplementation(
    const boost::filesystem::path& dataDirectory, const boost::filesystem::path& configDirectory,
    const boost::filesystem::path& tmpDirectory)
    : mDataDirectory(dataDirectory),
      mConfigDirectory(configDirectory),
      mTmpDirectory(tmpDirectory) {}

// Goes through the manager's active devices rather than this service's map. Devices whose protocol
// host is not an NspHost, or that have none, fail the cast and are skipped. Without a successful
// init the manager is not touched.
void KelvorDeviceServiceImplementation::closeDeviceLinks() {
    if (!mInitialized) return;
    for (const auto& device : DeviceManager::appInstance()->getActiveDevices()) {
        const auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(device->getProtocolHost());
        if (nsp) nsp->closeQueues();
    }
}

// The flag and the sweep share one lock with addConnectedDevice. A device is therefore either in
// the map already and stopped by the loop, or added later and stopped because the flag is set;
// none can slip in between.
void KelvorDeviceServiceImplementation::stopDeviceWaits() {
    std::lock_guard<std::mutex> lock(mDeviceMapMutex);
    mDeviceWaitsStopped = true;
    for (const auto& entry : mDeviceMap) entry.second->stopWaits();
}

// The waits are stopped first, since joining an update that still waits for its device would block
// for as long as that wait lasts. The threads are swapped out under the lock and joined outside
// it, so startUpdateFirmware is not blocked during the joins.
void KelvorDeviceServiceImplementation::endUpdates() {
    stopDeviceWaits();
    std::vector<std::thread> updates;
    {
        std::lock_guard<std::mutex> lock(mUpdateThreadsMutex);
        updates.swap(mUpdateThreads);
    }
    for (std::thread& update : updates)
        if (update.joinable()) update.join();
}

KelvorDeviceServiceImplementation::~KelvorDeviceServiceImplementation() {
    // Updates still running hold connected devices: they end before the service does, at once
    // rather than after their waits for a device that may never come back.
    endUpdates();
    {
        // mRunning changes under the mutex the service thread waits with. Otherwise the thread
        // could test its condition, miss this notification and then sleep on, and the join below
        // would not return.
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mRunning = false;
    }
    mWakeCondition.notify_all();
    if (mThread.joinable()) {
        try {
            mThread.join();
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceImplementation: Thread::join() threw exception %s",
                         e.what());
        }
    }
    // Only a service that installed the callbacks may take the device manager down.
    if (mInitialized) DeviceManager::appInstance()->reset();
    // getConnectedDevices returns a copy of the serials, so erasing from the map does not disturb
    // the loop, and removeConnectedDevice can take the map lock itself.
    for (const std::string& serial : getConnectedDevices()) removeConnectedDevice(serial);
}

// Connections are enabled only after init has succeeded: the manager needs the callbacks in place
// before it starts to find devices. When init fails, the unique_ptr destroys the half-made service
// and the caller gets null.
std::unique_ptr<KelvorDeviceServiceImplementation> KelvorDeviceServiceImplementation::createImpl(
    MobileApp::MobileApp* client, const std::string& appKey,
    const boost::filesystem::path& dataDirectory, const boost::filesystem::path& configDirectory,
    const boost::filesystem::path& tmpDirectory, Ravenmark::ServiceType serviceType) {
    auto service = std::make_unique<KelvorDeviceServiceImplementation>(
        dataDirectory, configDirectory, tmpDirectory);
    if (!service->init(client, appKey, serviceType)) return nullptr;
    service->enableConnections();
    return service;
}

std::unique_ptr<KelvorDeviceService> KelvorDeviceService::create(
    MobileApp::MobileApp* client, const std::string& appKey, Ravenmark::ServiceType serviceType) {
    return KelvorDeviceServiceImplementation::createImpl(client, appKey, Vellum::getDataDirectory(),
                                                         Vellum::getConfigDirectory(),
                                                         Vellum::getTmpDirectory(), serviceType);
}

std::unique_ptr<KelvorDeviceService> KelvorDeviceService::create(
    MobileApp::MobileApp* client, const std::string& appKey, const std::string& dataDirectory,
    const std::string& configDirectory, Ravenmark::ServiceType serviceType) {
    return KelvorDeviceServiceImplementation::createImpl(client, appKey, dataDirectory,
                                                         configDirectory, "", serviceType);
}

// deviceFound reads this value without a lock when it makes a record, so set it before connections
// are enabled. Records that already exist keep the timing they were built with.
void KelvorDeviceServiceImplementation::setDeviceTiming(ConnectedDevice::Timing timing) {
    mDeviceTiming = std::move(timing);
}

std::string KelvorDeviceServiceImplementation::getVellumVersion() {
    return Vellum::getVersionString();
}

std::string KelvorDeviceServiceImplementation::getVellumBuildDate() {
    return Vellum::getBuildDate();
}

bool KelvorDeviceServiceImplementation::init(std::shared_ptr<MobileApp::MobileApp> client) {
    // A running service reports to the client it has: dropping that one would leave it
    // calling a freed object.
    if (mRunning) return false;
    // Shares ownership of the client for as long as the service holds it. The rest of the code
    // uses the raw mpClient, which the overload called here sets.
    mOwnedClient = std::move(client);
    return init(mOwnedClient.get());
}

// The backend is set first, so that the first device found already gets the right key and service
// type. On a running service the backend still changes, although init then returns false.
bool KelvorDeviceServiceImplementation::init(MobileApp::MobileApp* client,
                                             const std::string& appKey,
                                             Ravenmark::ServiceType serviceType) {
    setBackend(appKey, serviceType);
    return init(client);
}

// The web service is built before the lock is taken, so readers wait only for three assignments
// and see a key, type and web service that belong together. Whoever already holds the previous web
// service keeps it alive through its own shared pointer.
void KelvorDeviceServiceImplementation::setBackend(const std::string& appKey,
                                                   Ravenmark::ServiceType serviceType) {
    std::shared_ptr<Tether::WebService> webService =
        Tether::WebService::create(appKey, serviceType);
    std::lock_guard<std::mutex> lock(mBackendMutex);
    mAppKey = appKey;
    mServiceType = serviceType;
    mWebService = std::move(webService);
}

// Starts the service once. A failure reported as VellumException leaves mRunning and mInitialized
// unset, so init can be tried again. With this overload the caller keeps ownership of the client,
// which must outlive its use here.
bool KelvorDeviceServiceImplementation::init(MobileApp::MobileApp* client) {
    if (mRunning) return false;
    try {
        // The paths are set before Vellum::init so that it runs with this service's directories.
        Vellum::setPaths(mDataDirectory, mConfigDirectory, mTmpDirectory);
        Vellum::init();
        DeviceManager* manager = DeviceManager::appInstance();
        manager->mFoundCallback = &KelvorDeviceServiceImplementation::deviceFoundCB;
        // The manager gets a bare pointer to this service and hands it back with each callback, so
        // the service must neither move nor go away while the callbacks are installed.
        manager->mpFoundUserData = this;
        manager->mLostCallback = &KelvorDeviceServiceImplementation::deviceLostCB;
        manager->mpLostUserData = this;
    } catch (const VellumException& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "KelvorDeviceServiceImplementation: Failed to initialize: %s", e.what());
        return false;
    }
    mpClient = client;
    clearCurrentDevice();
    // Must be set before the thread starts, because runThread leaves its loop as soon as it sees
    // mRunning false. The client is stored earlier for the same reason: the thread may report a
    // device at once.
    mRunning = true;
    mThread = std::thread([this] { runThread(); });
    mInitialized = true;
    return true;
}

bool KelvorDeviceServiceImplementation::isInit() { return mInitialized; }

// Starts the device manager without looking at mInitialized, so init has to have succeeded before
// this call.
void KelvorDeviceServiceImplementation::enableConnections() {
    DeviceManager::appInstance()->start();
}

void KelvorDeviceServiceImplementation::disableConnections() {
    // Only a service that installed the callbacks speaks for the device manager.
    if (mInitialized) DeviceManager::appInstance()->stop();
}

// Only the shared_ptr overload of init fills mOwnedClient. With a client given as a raw pointer
// alone, the weak pointer returned here is empty even though the service has a client.
std::weak_ptr<MobileApp::MobileApp> KelvorDeviceServiceImplementation::getClient() {
    return mOwnedClient;
}

std::shared_ptr<Tether::WebService> KelvorDeviceServiceImplementation::getWebService() {
    std::lock_guard<std::mutex> lock(mBackendMutex);
    return mWebService;
}

// A plain function pointer cannot carry an object, so the manager passes back the `this` that init
// stored as user data.
void KelvorDeviceServiceImplementation::deviceFoundCB(void* user,
                                                      std::shared_ptr<EndDevice> device) {
    static_cast<KelvorDeviceServiceImplementation*>(user)->deviceFound(device);
}

void KelvorDeviceServiceImplementation::deviceLostCB(void* user,
                                                     std::shared_ptr<EndDevice> device) {
    static_cast<KelvorDeviceServiceImplementation*>(user)->deviceLost(device);
}

// Only prepares a record and queues it. Registering the device and telling the client are left to
// the service thread, so the manager's callback does not wait for the client's code.
void KelvorDeviceServiceImplementation::deviceFound(const std::shared_ptr<EndDevice>& device) {
    if (!device) return;
    const std::string serial = device->getSerialNumber();
    const bool valid = device->isValid();
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "KelvorDeviceServiceImplementation::deviceFound()");
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, " pDevice->serial: %s", serial.c_str());
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, " pDevice->isValid: %s",
                 valid ? "true" : "false");
    if (!valid) return;
    // An empty serial names no stored device: it must not take over the current device's
    // record. The service thread drops it.
    std::shared_ptr<ConnectedDevice> connected;
    if (!serial.empty()) connected = getConnectedDevice(serial);
    // A serial that is already in the map keeps its record and merely gets the new driver. Code
    // that holds the record across a reboot, such as a firmware update, therefore goes on with the
    // same object.
    if (!connected) {
        std::string appKey;
        Ravenmark::ServiceType serviceType;
        {
            // Key and type are copied under one lock so that both come from the same setBackend
            // call. The record is then built without holding it.
            std::lock_guard<std::mutex> lock(mBackendMutex);
            appKey = mAppKey;
            serviceType = mServiceType;
        }
        connected = std::make_shared<ConnectedDevice>(mpClient, appKey, serviceType, mDeviceTiming);
    }
    // The driver goes in before the record is queued, because processNewDevices drops a record
    // that has no driver.
    connected->setDevice(device);
    {
        std::lock_guard<std::mutex> lock(mNewDevicesMutex);
        mNewDevices.push(connected);
    }
    wake();
}

// Undoes what deviceFound and the service thread did, as far as they had got. A device that is
// expected back after a reboot keeps its record in the map and only loses its driver; otherwise
// the client is told and the record is removed.
void KelvorDeviceServiceImplementation::deviceLost(const std::shared_ptr<EndDevice>& device) {
    if (!device) return;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "KelvorDeviceServiceImplementation::deviceLost() called");
    const std::string serial = device->getSerialNumber();
    // Held throughout, so a device found just before is either still queued (and purged here)
    // or already connected (and reported gone here).
    std::lock_guard<std::mutex> lock(mNewDevicesMutex);
    // An empty serial would name the current device; the lost one was never connected.
    if (!serial.empty()) {
        if (std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial)) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, " cDevice != null: serial = %s",
                         serial.c_str());
            if (connected->waitForDeviceBoot()) {
                std::lock_guard<std::mutex> boot(mBootDevicesMutex);
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             " cDevice->waitForDeviceBoot() mBootDevices.size()=%lu",
                             static_cast<unsigned long>(mBootDevices.size()));
                // Must happen before setDevice(nullptr) below: replaceQueue compares drivers, and
                // once the driver is cleared the record would no longer match and would stay in
                // the queue.
                mBootDevices = replaceQueue(mBootDevices, device);
            } else {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, " !cDevice->waitForDeviceBoot()");
                // The client hears of the loss while the record is still in the map and still has
                // its driver; both are taken away only afterwards.
                if (mpClient) connected->setConnected(false);
                removeConnectedDevice(serial);
            }
            connected->setDevice(nullptr);
            if (serial == getCurrentDeviceSerial()) {
                clearCurrentDevice();
                return;
            }
        }
    }
    // Matters for a device that was queued but not yet registered. The map has no record of it, so
    // its queued record still holds the driver and is dropped by this comparison before the
    // service thread can report it.
    mNewDevices = replaceQueue(mNewDevices, device);
}

// The flag remembers the call. If the service thread is busy and not waiting, the notification
// alone would be lost, but the thread finds mWake set when it next tests its condition. Several
// calls before that merge into one pass, which is enough because a pass empties the queue.
void KelvorDeviceServiceImplementation::wake() {
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mWake = true;
    }
    mWakeCondition.notify_all();
}

// Each pass handles the newly found devices, looks through those that are booting, then sleeps
// until wake or shutdown.
void KelvorDeviceServiceImplementation::runThread() {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "KelvorDeviceServiceImplementation: started");
    while (mRunning) {
        // Reporting a device calls the client and its listeners: whatever they throw ends
        // that report, never the thread, which goes on with the devices still queued.
        try {
            processNewDevices();
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceImplementation: reporting a device failed: %s",
                         e.what());
            // Goes straight to the next pass without sleeping, since other devices may still be
            // queued and their wake may already be used up. The device that failed was popped
            // before it was handled, so it is not tried again endlessly.
            continue;
        } catch (...) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceImplementation: reporting a device failed");
            continue;
        }
        bool booting;
        {
            // Asks each booting device once per pass. Those not ready go back in the same order,
            // and the others leave the queue with nothing more done to them here.
            std::lock_guard<std::mutex> lock(mBootDevicesMutex);
            DeviceQueue waiting;
            while (!mBootDevices.empty()) {
                if (!mBootDevices.front()->isBootReady()) waiting.push(mBootDevices.front());
                mBootDevices.pop();
            }
            mBootDevices = std::move(waiting);
            booting = !mBootDevices.empty();
        }
        std::unique_lock<std::mutex> lock(mWakeMutex);
        // While a device boots, the thread wakes at least every 10 milliseconds or so to ask
        // isBootReady again. With none booting it sleeps without a time limit, so an idle service
        // uses no processor time.
        if (booting)
            mWakeCondition.wait_for(lock, std::chrono::milliseconds(10),
                                    [this] { return mWake || !mRunning; });
        else
            mWakeCondition.wait(lock, [this] { return mWake || !mRunning; });
        // Cleared while the mutex is held and before the queue is read again. deviceFound queues
        // first and calls wake second, so a device whose wake is cleared here is already in the
        // queue for the next pass.
        mWake = false;
    }
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "KelvorDeviceServiceImplementation: exiting");
}

// Holds the queue's lock throughout, including the report to the client, so deviceLost waits until
// the device it concerns is fully registered and reported, or removes it before it is taken up.
void KelvorDeviceServiceImplementation::processNewDevices() {
    std::lock_guard<std::mutex> lock(mNewDevicesMutex);
    while (!mNewDevices.empty()) {
        const std::shared_ptr<ConnectedDevice> connected = mNewDevices.front();
        mNewDevices.pop();
        // This test comes first because a device that is back from a reboot is neither registered
        // nor reported again. Its boot timer restarts now that the service has seen it return. The
        // boot lock is taken inside the queue lock, as in deviceLost; nesting them the other way
        // round could deadlock.
        if (connected->waitForDeviceBoot()) {
            std::lock_guard<std::mutex> boot(mBootDevicesMutex);
            mBootDevices.push(connected);
            connected->restartBootTimer();
            continue;
        }
        const std::shared_ptr<EndDevice> device = connected->getDevice();
        // The driver can be gone by now: deviceLost clears it on a record it finds in the map,
        // even if that record is queued again.
        if (!device) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceImplementation: could not add connected device");
            continue;
        }
        const std::string serial = device->getSerialNumber();
        if (serial.empty()) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceImplementation: could not add connected device due "
                         "to missing serial");
            continue;
        }
        // The record enters the map before the report, so a client that asks for the device from
        // within the report finds it.
        addConnectedDevice(serial, connected);
        // Only fills an empty place. If A is found and then B, A stays current. If A is then lost,
        // the place is empty and B is not moved up; the next device registered here, or one chosen
        // with setCurrentDevice, takes it.
        if (getCurrentDeviceSerial().empty()) setCurrentDevice(connected);
        // Without a client the device stays registered and usable; only the report is left out.
        if (!mpClient) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceImplementation: no client to report device %s to",
                         serial.c_str());
            continue;
        }
        connected->setConnected(true);
    }
}

// A copy taken under the lock, in the map's order. Devices can come and go afterwards, so a serial
// from it may no longer be found.
std::vector<std::string> KelvorDeviceServiceImplementation::getConnectedDevices() {
    std::lock_guard<std::mutex> lock(mDeviceMapMutex);
    std::vector<std::string> serials;
    serials.reserve(mDeviceMap.size());
    for (const auto& entry : mDeviceMap) serials.push_back(entry.first);
    return serials;
}

// The lock on the current serial is released before the one on the map is taken, so the two are
// not held together here. The shared pointer returned keeps the record alive even if the device is
// lost and removed meanwhile.
std::shared_ptr<ConnectedDevice> KelvorDeviceServiceImplementation::getConnectedDevice(
    const std::string& serial) const {
    std::string key = serial;
    if (key.empty()) {
        std::lock_guard<std::mutex> lock(mDefaultSerialMutex);
        key = mDefaultSerial;
    }
    if (key.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "KelvorDeviceServiceImplementation::getConnectedDevice: No default device "
                     "connected");
        return {};
    }
    // "P123" matches an entry "P123" or "#P123", while "A55" has itself as the alternative and
    // matches only "A55". It works in one direction: asking for "#P123" does not find "P123". Two
    // keys can match, hence the scan instead of a map lookup.
    const std::string alternative = key[0] == 'P' ? "#" + key : key;
    std::lock_guard<std::mutex> lock(mDeviceMapMutex);
    // Ascending order: "#P..." comes before "P...", so the marked entry wins.
    for (const auto& entry : mDeviceMap)
        if (entry.first == key || entry.first == alternative) return entry.second;
    return {};
}

// Null has two meanings: there is no such record, or the record is there but has no driver at the
// moment, as during a reboot.
std::shared_ptr<EndDevice> KelvorDeviceServiceImplementation::getDevice(
    const std::string& serial) const {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    return connected ? connected->getDevice() : nullptr;
}

std::string KelvorDeviceServiceImplementation::getCurrentDeviceSerial() {
    std::lock_guard<std::mutex> lock(mDefaultSerialMutex);
    return mDefaultSerial;
}

// An empty serial resolves to the device that is already current, so the call succeeds and changes
// nothing as long as that device has a driver.
bool KelvorDeviceServiceImplementation::setCurrentDevice(const std::string& serial) {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    // Between a loss and the next find the record has no driver, hence no serial to make
    // current.
    if (!connected || !connected->getDevice()) {
        notConnected("setCurrentDevice", serial);
        return false;
    }
    setCurrentDevice(connected);
    return true;
}

void KelvorDeviceServiceImplementation::setCurrentDevice(
    const std::shared_ptr<ConnectedDevice>& device) {
    const std::shared_ptr<EndDevice> endDevice = device->getDevice();
    // deviceLost may have cleared the driver since the caller looked. The current serial then
    // stays as it was.
    if (!endDevice) return;
    // Stores the driver's own serial, not the text the caller searched with. Records are
    // registered under that serial too, so later lookups and the comparison in deviceLost see the
    // same form.
    const std::string serial = endDevice->getSerialNumber();
    {
        std::lock_guard<std::mutex> lock(mDefaultSerialMutex);
        mDefaultSerial = serial;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "KelvorDeviceServiceImplementation::setCurrentDevice (%s)", serial.c_str());
}

// Until another device becomes current, calls with an empty serial find no device.
void KelvorDeviceServiceImplementation::clearCurrentDevice() {
    {
        std::lock_guard<std::mutex> lock(mDefaultSerialMutex);
        mDefaultSerial.clear();
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "KelvorDeviceServiceImplementation::clearCurrentDevice");
}

void KelvorDeviceServiceImplementation::addConnectedDevice(
    const std::string& serial, const std::shared_ptr<ConnectedDevice>& device) {
    std::lock_guard<std::mutex> lock(mDeviceMapMutex);
    // A device connected after a stop began would otherwise let an update wait on it.
    if (mDeviceWaitsStopped) device->stopWaits();
    // A device found again normally comes with the record that is already here. If a new serial is
    // found twice before the service thread runs, two records exist and the later one replaces the
    // earlier.
    mDeviceMap[serial] = device;
}

// An unknown serial is ignored. The record itself lives on while others, such as a running update,
// still hold it.
void KelvorDeviceServiceImplementation::removeConnectedDevice(const std::string& serial) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "KelvorDeviceServiceImplementation::removeConnectedDevice() called.");
    std::lock_guard<std::mutex> lock(mDeviceMapMutex);
    mDeviceMap.erase(serial);
}

// 0 is also the answer when the device is not connected or has no driver, so it does not by itself
// mean an empty battery.
std::uint8_t KelvorDeviceServiceImplementation::getBatteryLevel(const std::string& serial) {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    if (!connected) {
        notConnected("getBatteryLevel", serial);
        return 0;
    }
    const std::shared_ptr<EndDevice> device = connected->getDevice();
    return device ? static_cast<std::uint8_t>(device->getBatteryLevel()) : 0;
}

// Works for a MoaDevice only. A record without a driver also fails the cast, so it ends as an
// unsupported model in the log.
bool KelvorDeviceServiceImplementation::getLogBook(std::string& out, const std::string& serial) {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    if (!connected) {
        notConnected("getLogBook", serial);
        return false;
    }
    const auto moa = std::dynamic_pointer_cast<MoaDevice>(connected->getDevice());
    if (!moa) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "KelvorDeviceServiceImplementation::getLogBook: Device (%s) model not "
                     "supported",
                     serial.c_str());
        return false;
    }
    boost::property_tree::ptree tree;
    if (moa->loadLogBookInfo(tree) != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "KelvorDeviceServiceImplementation::getLogBook: Failed to load from device "
                     "(%s)",
                     serial.c_str());
        return false;
    }
    std::string text;
    try {
        // An answer without a "kfl" node is not an error: the text stays empty and the call still
        // returns true.
        if (const auto kfl = tree.get_child_optional("kfl")) text = toXml(*kfl);
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "KelvorDeviceServiceImplementation::getLogBook: (%s) Failed to parse",
                     serial.c_str());
        return false;
    }
    // Assigned only at the end, so the caller's string is unchanged whenever false is returned.
    out = std::move(text);
    return true;
}

// Compares the versions in the log library's record with the web service's offer. The device is
// not asked, so it need not be connected.
bool KelvorDeviceServiceImplementation::isFirmwareUpdateAvailable(const std::string& serial,
                                                                  bool forced) {
    const std::shared_ptr<Tether::WebService> webService = getWebService();
    if (!webService) return false;
    std::string model, hardware, software;
    storedVersions(serial, model, hardware, software);
    return webService->isNewFirmwareAvailable(model, hardware, software, forced);
}

// With a uri that file is used; with an empty one the web service is asked for a file first. No
// firmware found and a failed lookup both give SYNC_RESULT_ERROR, and only the log tells them
// apart.
SyncResultCode KelvorDeviceServiceImplementation::updateFirmware(bool check,
                                                                 const std::string& serial,
                                                                 const std::string& uri,
                                                                 bool start) {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    if (!connected) {
        notConnected("updateFirmware", serial);
        return SYNC_RESULT_DEVICE_NOT_CONNECTED;
    }
    FirmwareUpdate firmware;
    std::string path = uri;
    if (path.empty()) {
        std::string model, hardware, software;
        storedVersions(serial, model, hardware, software);
        try {
            const auto found = firmware.isNewFirmwareAvailable(
                getWebService(), serial, model, hardware, software, "", check, false);
            if (!found) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "KelvorDeviceServiceImplementation::isNewFirmwareAvailable: no "
                             "firmware available");
                return SYNC_RESULT_ERROR;
            }
            path = found->fileUri;
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceImplementation::isNewFirmwareAvailable: %s", e.what());
            return SYNC_RESULT_ERROR;
        }
    }
    const auto scheme = path.find("file://");
    if (scheme != std::string::npos) path.erase(scheme, 7);
    return static_cast<SyncResultCode>(firmware.start(connected, path, start));
}

bool KelvorDeviceServiceImplementation::getConnectedDeviceInfo(std::string& out,
                                                               const std::string& serial) {
    const boost::property_tree::ptree tree = getConnectedDeviceInfo(serial);
    // The other overload returns an empty tree when it finds no driver. A real answer has at least
    // the deviceInfo node, so it cannot be taken for a failure.
    if (tree.empty()) return false;
    try {
        out = toXml(tree);
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "KelvorDeviceServiceImplementation::getConnectedDeviceInfo: (%s) Failed to "
                     "parse deviceinfo",
                     serial.c_str());
        return false;
    }
    return true;
}

boost::property_tree::ptree KelvorDeviceServiceImplementation::getConnectedDeviceInfo(
    const std::string& serial) {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    const std::shared_ptr<EndDevice> device = connected ? connected->getDevice() : nullptr;
    if (!device) {
        notConnected("getConnectedDeviceInfo", serial);
        return {};
    }
    boost::property_tree::ptree tree;
    // put_child returns a reference to the copy inside the tree, so the edits below change what is
    // returned. The driver's "serial" entry is replaced by two: the internal one, under which the
    // device is registered, and the visible one. They can differ for a MoaDevice and are equal for
    // other devices.
    boost::property_tree::ptree& info = tree.put_child("deviceInfo", device->getDeviceInfoTree());
    info.erase("serial");
    const std::string internal = device->getSerialNumber();
    info.put("serialInternal", internal);
    const auto moa = std::dynamic_pointer_cast<MoaDevice>(device);
    info.put("serialVisible", moa ? moa->getVisibleSerial() : internal);
    return tree;
}

bool KelvorDeviceServiceImplementation::isNewSgeeAvailable(const std::string& serial,
                                                           std::string& gpsFile,
                                                           std::string& glonassFile) {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    if (!connected) {
        notConnected("isNewSgeeAvailable", serial);
        return false;
    }
    // Both values are copied under one lock, so they belong to the same setBackend call, and the
    // web service is created after the lock is released.
    std::string appKey;
    Ravenmark::ServiceType serviceType;
    {
        std::lock_guard<std::mutex> lock(mBackendMutex);
        appKey = mAppKey;
        serviceType = mServiceType;
    }
    // A web service of its own: the user agent it is given is this watch's.
    const std::shared_ptr<Tether::WebService> webService =
        Tether::WebService::create(appKey, serviceType);
    return SGEEUpdate().isNewSGEEAvailable(connected, webService, gpsFile, glonassFile, false);
}

// The error text is returned only with SYNC_RESULT_ERROR; a device that is not connected is told
// by its code alone.
SyncResult KelvorDeviceServiceImplementation::updateSGEE(const std::string& serial,
                                                         const std::string& gpsFile,
                                                         const std::string& glonassFile) {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    if (!connected) {
        notConnected("updateSGEE", serial);
        return {SYNC_RESULT_DEVICE_NOT_CONNECTED, {}};
    }
    std::string error;
    if (SGEEUpdate().update(connected, gpsFile, glonassFile, error)) return {SYNC_RESULT_OK, {}};
    return {SYNC_RESULT_ERROR, error};
}

int KelvorDeviceServiceImplementation::updateFirmware(const std::string& serial,
                                                      const std::string& file, bool backupRestore) {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    if (!connected) {
        notConnected("updateFirmware", serial);
        return SYNC_RESULT_DEVICE_NOT_CONNECTED;
    }
    return connected->updateFirmware(file, backupRestore);
}

// Returns at once and drops the update's result code. The strings are captured by value because
// the caller's may be gone before the thread reads them. Capturing `this` relies on the
// destructor, which joins these threads before the members go. A finished thread also stays in the
// list until endUpdates joins it, since destroying a joinable std::thread ends the program.
void KelvorDeviceServiceImplementation::startUpdateFirmware(bool check, const std::string& serial,
                                                            const std::string& uri, bool start) {
    std::lock_guard<std::mutex> lock(mUpdateThreadsMutex);
    mUpdateThreads.emplace_back([this, check, serial, uri, start] {
        // Progress and the end reach the client through the connected device.
        updateFirmware(check, serial, uri, start);
    });
}

SyncResultCode KelvorDeviceServiceImplementation::translateDeviceResult(DeviceResult result) {
    // The same translation as each connected device's.
    return ConnectedDevice::translateDeviceResult(result);
}

// The three listed codes keep their number, so SyncResultCode has to use the same values for them.
// Other codes, 404 for example, become SYNC_RESULT_ERROR.
SyncResultCode KelvorDeviceServiceImplementation::translateWebServiceResult(
    Tether::ServiceCode code) {
    switch (static_cast<int>(code)) {
        case 200:
        case 401:
        case 503:
            return static_cast<SyncResultCode>(static_cast<int>(code));
        default:
            return SYNC_RESULT_ERROR;
    }
}

// Without a library the outputs are left alone, so callers pass in empty strings. A field that is
// missing from the record becomes empty rather than throwing. The dot in "Descriptors.SwVersion"
// steps down one level, to SwVersion inside Descriptors.
void KelvorDeviceServiceImplementation::storedVersions(const std::string& serial,
                                                       std::string& model, std::string& hardware,
                                                       std::string& software) const {
    LogLibrary* library = LogLibrary::appInstance();
    if (!library) return;
    const boost::property_tree::ptree record = library->getDeviceData(serial);
    model = record.get<std::string>("Model", "");
    hardware = record.get<std::string>("HwVersion", "");
    software = record.get<std::string>("Descriptors.SwVersion", "");
}

// The common first step of the logbook calls. Both ways to fail return null but are logged
// differently: no record with that serial, or a record that has no driver. Holding the returned
// pointer keeps the driver alive for the length of the call.
std::shared_ptr<EndDevice> KelvorDeviceServiceImplementation::logbookDevice(
    const char* operation, const std::string& serial) const {
    const std::shared_ptr<ConnectedDevice> connected = getConnectedDevice(serial);
    if (!connected) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "KelvorDeviceServiceImplementation::%s: No device with serial number '%s'",
                     operation, serial.c_str());
        return nullptr;
    }
    std::shared_ptr<EndDevice> device = connected->getDevice();
    if (!device)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "KelvorDeviceServiceImplementation::%s: No end device", operation);
    return device;
}

bool KelvorDeviceServiceImplementation::initLogbook(const std::string& serial,
                                                    LogbookListener& listener) {
    const std::shared_ptr<EndDevice> device = logbookDevice("initLogbook", serial);
    if (!device) return false;
    int last = -1;
    // Passes on whole percents, each only when it differs from the last one sent. Progress of 0.5
    // sends 50 and 0.505 is cut to 50 and sends nothing. `last` starts at -1 so that 0 is sent
    // too, and values outside 0 to 1 are dropped.
    device->setProgressCB(
        [&listener, &last, serial](void*, Task::DeviceTask*, float progress) {
            if (progress < 0.0f || progress > 1.0f) return;
            const int percent = static_cast<int>(progress * 100.0f);
            if (percent == last) return;
            listener.doUpdateProgress(percent, serial);
            last = percent;
        },
        nullptr);
    // The callback refers to this frame: it must be gone however the read ends.
    struct Uninstall {
        // Locals are destroyed in reverse order, so this object removes the callback while `last`
        // and the shared pointer to the device still exist. It has to stay declared after them.
        EndDevice& device;
        ~Uninstall() { device.setProgressCB(EndDevice::ProgressCallback(), nullptr); }
    } uninstall{*device};
    return device->initLogbook();
}

// DEVICE_RESULT_NOT_FOUND covers an unknown serial as well as a record without a driver. Any other
// result is the driver's own.
DeviceResult KelvorDeviceServiceImplementation::getLogbook(const std::string& serial,
                                                           const ltjson::Json& parameters,
                                                           std::string& out) {
    const std::shared_ptr<EndDevice> device = logbookDevice("getLogbook", serial);
    if (!device) return DEVICE_RESULT_NOT_FOUND;
    return device->loadLogbook(out, parameters);
}

DeviceResult KelvorDeviceServiceImplementation::getLogEntry(const std::string& serial,
                                                            std::uint32_t logId, std::ostream& out,
                                                            std::ostream* second) {
    const std::shared_ptr<EndDevice> device = logbookDevice("getLogEntry", serial);
    if (!device) return DEVICE_RESULT_NOT_FOUND;
    return device->loadLogEntryToStreams(logId, out, second);
}

// The device looks up an entry's state by time, so the id is converted first. putSyncedState uses
// the same conversion, and so a state written there is read back here for the same id.
DeviceResult KelvorDeviceServiceImplementation::getSyncedState(const std::string& serial,
                                                               std::uint32_t logId, bool& synced) {
    const std::shared_ptr<EndDevice> device = logbookDevice("getSyncedState", serial);
    if (!device) return DEVICE_RESULT_NOT_FOUND;
    const auto moa = std::dynamic_pointer_cast<MoaDevice>(device);
    if (!moa) return notSupported("getSyncedState", serial);
    return moa->getLogSyncState(LogbookUtil::idToTime(logId), synced);
}

DeviceResult KelvorDeviceServiceImplementation::putSyncedState(const std::string& serial,
                                                               std::uint32_t logId, bool synced) {
    const std::shared_ptr<EndDevice> device = logbookDevice("putSyncedState", serial);
    if (!device) return DEVICE_RESULT_NOT_FOUND;
    const auto moa = std::dynamic_pointer_cast<MoaDevice>(device);
    if (!moa) return notSupported("putSyncedState", serial);
    return moa->markLogSyncState(LogbookUtil::idToTime(logId), synced);
}

// Needs a TarnDevice, while the calls for a single entry need a MoaDevice, so support for one has
// to be checked apart from the other.
DeviceResult KelvorDeviceServiceImplementation::putAllSynced(const std::string& serial) {
    const std::shared_ptr<EndDevice> device = logbookDevice("putAllSynced", serial);
    if (!device) return DEVICE_RESULT_NOT_FOUND;
    const auto tarn = std::dynamic_pointer_cast<TarnDevice>(device);
    if (!tarn) return notSupported("putAllSynced", serial);
    return tarn->markLogsSynced();
}

}  // namespace MobileService
}  // namespace Vellum
