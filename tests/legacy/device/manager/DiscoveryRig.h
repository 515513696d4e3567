#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/Settings.h"
#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/nsp/QueryDevice.h"
#include "legacy/parley/base/ProtocolFactory.h"
#include "legacy/parley/frames/UsbFrameProtocol.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"
#include "support/WaitFor.h"

namespace discoverytest {

using boost::property_tree::ptree;

// An NSP device class for the tests: it asks the device who it is once per matching run of its
// class (through the cache) and offers the answer as its match tree.
class TestNspDevice : public EndDevice {
public:
    static constexpr const char* kClassName = "TestNspWatch";

    TestNspDevice(std::shared_ptr<Parley::ProtocolHost> host, DeviceInfoCache& cache)
        : EndDevice(std::move(host)) {
        const auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(getProtocolHost());
        if (cache.valid && cache.deviceInfo) {
            mInfo = *cache.deviceInfo;
            mValid = true;
            nsp->setConnectionId(cache.connectionId);
            return;
        }
        if (queryDevice()) {
            cache.valid = true;
            cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(mInfo);
            cache.connectionId = nsp->getConnectionId();
        }
    }

    static DeviceFactory::Creator creator() {
        return [](const std::shared_ptr<Parley::ProtocolHost>& host,
                  DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
            if (!std::dynamic_pointer_cast<Parley::NspHost>(host)) return nullptr;
            return std::make_unique<TestNspDevice>(host, cache);
        };
    }

    bool queryDevice() override {
        Task::NSP::QueryDevice query(this);
        mValid = query.runTask() == Task::TASK_RESULT_OK;
        if (mValid) mInfo = query.getDeviceInfo();
        return mValid;
    }
    bool createMatchTree(ptree& tree) override {
        if (!mValid) return false;
        tree.put("device", mInfo.nameStr());
        tree.put("serial", mInfo.serialStr());
        tree.put("swVersion", mInfo.swVersion.toString());
        tree.put("hwVersion", mInfo.hwVersion.toString());
        tree.put("bslVersion", mInfo.bslVersion.toString());
        return true;
    }
    std::string getName() override { return mInfo.nameStr(); }
    std::string getSerialNumber() override { return mInfo.serialStr(); }
    std::string getClassName() override { return kClassName; }
    std::string getDeviceFamily() override { return "test"; }

private:
    NspExtendedDeviceInfo mInfo;
    bool mValid = false;
};

// The layers the network rows name, registered as the library start-up would, and a short
// NSP wait so that a candidate whose device does not answer costs little.
inline void registerLayers() {
    static Parley::ProtocolAdder<Parley::UsbFrameProtocol> usbFrame;
    static Parley::ProtocolAdder<Parley::NspProtocol> nsp;
    Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 300);
}

inline ptree readCatalogue(const std::string& path) {
    ptree document;
    boost::property_tree::read_xml(path, document);
    return document;
}

inline std::string shippedCatalogue() {
    return std::string(KDX_TEST_SOURCE_DIR) + "/../../../config/Devices.xml";
}

// The shipped catalogue's rows with these names, as a catalogue of their own.
inline ptree shippedRows(std::initializer_list<std::string> names) {
    const ptree shipped = readCatalogue(shippedCatalogue());
    ptree document;
    for (const auto& entry : shipped.get_child("devices")) {
        const std::string name = entry.second.get<std::string>("<xmlattr>.name", "");
        if (entry.first == "device" && std::find(names.begin(), names.end(), name) != names.end())
            document.add_child("devices.device", entry.second);
    }
    return document;
}

// The adapters a serial host lists: a test plugs and pulls them.
class SerialAdapters {
public:
    void plug(const std::string& path) {
        std::lock_guard<std::mutex> guard(mMutex);
        mPaths.push_back(path);
    }
    void pull(const std::string& path) {
        std::lock_guard<std::mutex> guard(mMutex);
        mPaths.erase(std::remove(mPaths.begin(), mPaths.end(), path), mPaths.end());
    }
    Parley::SerialPortHost::Lister lister() {
        return [this] {
            std::lock_guard<std::mutex> guard(mMutex);
            return mPaths;
        };
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mPaths;
};

// A network copy of every shipped row named `name`: the port becomes a client connection to
// the simulator, the class the test class; host match, protocols and options stay.
inline void appendNetworkRows(ptree& document, const std::string& name, unsigned port,
                              const std::string& kind = "NETWORK") {
    std::vector<ptree> rows;
    for (const auto& entry : document.get_child("devices"))
        if (entry.first == "device" && entry.second.get<std::string>("<xmlattr>.name", "") == name)
            rows.push_back(entry.second);
    for (ptree& row : rows) {
        row.put("<xmlattr>.type", TestNspDevice::kClassName);
        ptree networkPort;
        networkPort.put("<xmlattr>.type", kind);
        networkPort.put("match.type", kind == "NETWORK" ? "network" : "network_server");
        if (kind == "NETWORK") {
            networkPort.put("options.tcpaddress", "127.0.0.1");
            networkPort.put("options.tcpport", std::to_string(port));
        }
        row.put_child("port", networkPort);
        document.get_child("devices").add_child("device", row);
    }
}

// Threads of this process, as the kernel lists them.
inline std::size_t threadCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Waits for the condition with a generous deadline, checking often.
using testsupport::waitFor;

// What the found and lost callbacks reported.
struct Reports {
    struct Event {
        bool found;
        std::shared_ptr<EndDevice> device;
        std::chrono::steady_clock::time_point when;
    };

    static void found(void* user, std::shared_ptr<EndDevice> device) {
        static_cast<Reports*>(user)->add(true, std::move(device));
    }
    static void lost(void* user, std::shared_ptr<EndDevice> device) {
        static_cast<Reports*>(user)->add(false, std::move(device));
    }
    void add(bool wasFound, std::shared_ptr<EndDevice> device) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back({wasFound, std::move(device), std::chrono::steady_clock::now()});
    }
    std::size_t count(bool wasFound) {
        std::lock_guard<std::mutex> guard(mutex);
        std::size_t n = 0;
        for (const Event& event : events) n += event.found == wasFound;
        return n;
    }
    Event last(bool wasFound) {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->found == wasFound) return *it;
        return {};
    }

    std::mutex mutex;
    std::vector<Event> events;
};

// Starts the device manager's worker with the reports as its found and lost callbacks.
inline void startManager(Reports& reports, std::chrono::milliseconds cycle) {
    DeviceManager* manager = DeviceManager::appInstance();
    manager->mFoundCallback = &Reports::found;
    manager->mpFoundUserData = &reports;
    manager->mLostCallback = &Reports::lost;
    manager->mpLostUserData = &reports;
    manager->setCycleInterval(cycle);
    manager->start();
}

}  // namespace discoverytest
