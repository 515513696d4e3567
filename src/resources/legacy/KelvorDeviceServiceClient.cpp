/*
 * Hands each report of the device service to the registered listeners: every callback that has
 * something to pass on wraps one listener call in a lambda and gives it to callEach with the list
 * it concerns. The append methods and callEach share the two lists under mMutex. Connect reports
 * with a model and disconnect reports go through validSerial first, while firmware reports carry
 * the serial as it came.
 */
#include "resources/legacy/KelvorDeviceServiceClient.h"

#include "core/common/DebugLog.h"
#include "core/common/Version.h"
#include "core/kdx/FirmwareListener.h"
#include "core/kdx/ValidSerial.h"
#include "resources/devices/DeviceListener.h"

#include <exception>

namespace KDX {

// The list comes in by reference and is read only once the lock is held. The round then works on a
// snapshot, so a listener appended meanwhile hears the next report, not this one.
template <class Listener, class Call>
void KelvorDeviceServiceClient::callEach(const std::vector<std::weak_ptr<Listener>>& listeners,
                                         const char* operation, const Call& call) {
    std::vector<std::weak_ptr<Listener>> copy;
    {
        // The inner block ends the lock before the first call. A listener that appends another
        // from its callback would otherwise lock the same non-recursive mutex twice on one thread.
        std::lock_guard<std::mutex> guard(mMutex);
        copy = listeners;
    }
    for (const auto& held : copy) {
        // The shared pointer keeps the listener alive until its call returns, even if its owner
        // lets go meanwhile.
        const auto listener = held.lock();
        if (!listener) continue;
        try {
            call(*listener);
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceClient::%s: Listener failed: %s", operation, e.what());
        } catch (...) {
            // Catches what does not derive from std::exception, so that it neither ends the round
            // nor reaches the service.
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceClient::%s: Listener failed", operation);
        }
    }
}

std::string KelvorDeviceServiceClient::getAppName() { return "KDX"; }

std::string KelvorDeviceServiceClient::getAppVersion() { return Vellum::getVersionString(); }

void KelvorDeviceServiceClient::deviceConnectingSoon(const std::string&, const std::string&,
                                                     const std::string&) {}

void KelvorDeviceServiceClient::deviceConnected(const std::string& name, const std::string& serial,
                                                const std::string& swVersion,
                                                const std::vector<std::string>&,
                                                const std::string& visibleSerial) {
    callEach(mDeviceListeners, "deviceConnected", [&](DeviceListener& listener) {
        listener.doDeviceConnected(name, serial, std::string(), std::string(), swVersion,
                                   visibleSerial);
    });
}

bool KelvorDeviceServiceClient::deviceConnected(const std::string& name, const std::string& serial,
                                                const std::string& model,
                                                const std::string& hwVersion,
                                                const std::string& swVersion,
                                                const std::string& visibleSerial) {
    // Converted once before the round; deviceDisconnected converts the same way, so listeners can
    // match the two reports by serial.
    const std::string valid = validSerial(serial);
    callEach(mDeviceListeners, "deviceConnected", [&](DeviceListener& listener) {
        listener.doDeviceConnected(name, valid, model, hwVersion, swVersion, visibleSerial);
    });
    return true;
}

void KelvorDeviceServiceClient::deviceDisconnected(const std::string& serial,
                                                   const std::string& visibleSerial) {
    const std::string valid = validSerial(serial);
    callEach(mDeviceListeners, "deviceDisconnected", [&](DeviceListener& listener) {
        listener.doDeviceDisconnected(valid, visibleSerial);
    });
}

bool KelvorDeviceServiceClient::receivedRequest(bool, const std::string&, std::string&,
                                                const std::string&) {
    // The request is accepted unread and the answer string stays as the caller passed it.
    return true;
}

void KelvorDeviceServiceClient::firmwareUpdateProgress(int percent, const std::string& serial) {
    callEach(mFirmwareListeners, "firmwareUpdateProgress",
             [&](FirmwareListener& listener) { listener.doUpdateProgress(percent, serial); });
}

void KelvorDeviceServiceClient::firmwareUpdateFinished(int result, const std::string& serial,
                                                       const std::string& text) {
    callEach(mFirmwareListeners, "firmwareUpdateFinished",
             [&](FirmwareListener& listener) { listener.doUpdateFinished(result, serial, text); });
}

void KelvorDeviceServiceClient::appendDeviceListener(std::weak_ptr<DeviceListener> listener) {
    std::lock_guard<std::mutex> guard(mMutex);
    // Duplicates are not looked for: a listener appended twice is called twice for each report.
    mDeviceListeners.push_back(std::move(listener));
}

void KelvorDeviceServiceClient::appendFirmwareListener(std::weak_ptr<FirmwareListener> listener) {
    std::lock_guard<std::mutex> guard(mMutex);
    mFirmwareListeners.push_back(std::move(listener));
}

}  // namespace KDX
