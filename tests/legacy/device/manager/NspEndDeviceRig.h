#pragma once

#include <functional>
#include <sstream>

#include "legacy/device/base/NspTaskRig.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimWatch.h"

namespace enddevicetest {

using boost::property_tree::ptree;

// The least concrete NSP end device: the family is all it adds.
class TestNspEndDevice : public NspEndDevice {
public:
    static constexpr const char* kClassName = "TestNspEndDevice";
    using NspEndDevice::NspEndDevice;
    std::string getDeviceFamily() override { return "test"; }
};

// A software version test of a catalogue row's host match: the operator ("lt", "gte" ...)
// and the version it compares with.
struct VersionTest {
    std::string op;
    std::string version;
};

// Catalogue rows of one class for the simulator on a network port, matched by device name and
// the version tests; `options` join each row's options.
inline ptree networkRows(const std::string& className, const std::vector<std::string>& models,
                         std::uint16_t port, const ptree& options = ptree(),
                         const std::vector<VersionTest>& versions = {}) {
    std::ostringstream xml;
    xml << "<devices>";
    for (const std::string& model : models) {
        xml << "<device name=\"Sim " << model << "\" type=\"" << className << "\" model=\"" << model
            << "\"><port type=\"NETWORK\"><match><type>network</type></match><options>"
            << "<tcpaddress>127.0.0.1</tcpaddress><tcpport>" << port
            << "</tcpport></options></port><host type=\"NspHost\"><match><device>" << model
            << "</device>";
        for (const VersionTest& test : versions)
            xml << "<swVersion op=\"" << test.op << "\">" << test.version << "</swVersion>";
        xml << "</match></host><protocols><protocol type=\"UsbFrame\"/>"
            << "<protocol type=\"NSP\"/></protocols><options><glonass><download/></glonass>"
            << "</options></device>";
    }
    xml << "</devices>";
    std::istringstream in(xml.str());
    ptree document;
    boost::property_tree::read_xml(in, document);
    for (auto& row : document.get_child("devices"))
        for (const auto& option : options)
            row.second.get_child("options").add_child(option.first, option.second);
    return document;
}

// One class of a catalogue of several: its creator, its rows' version tests and options.
struct ClassRow {
    std::string className;
    DeviceFactory::Creator creator;
    std::vector<VersionTest> versions;
    ptree options;
};

// Row options of the watch drivers: the PMEM log definition as "log" (when given) and
// "legacy.use_dump_read", which has the log memory read from the external flash's log file.
inline ptree rowOptions(const ptree* logDefinition, bool dumpRead = false) {
    ptree options;
    if (logDefinition) {
        ptree log = *logDefinition;
        log.put("<xmlattr>.type", "PMEM");
        options.add_child("log", log);
    }
    if (dumpRead) options.put("legacy.use_dump_read", "");
    return options;
}

// A simulated watch on TCP loopback and the device manager that finds it through the rows.
// `prepare` sets the watch up before the device manager starts looking.
class SimulatedWatch {
public:
    SimulatedWatch(const std::string& className, DeviceFactory::Creator creator,
                   const legacysim::SimIdentity& identity,
                   const std::vector<std::string>& models = {"Siskin"},
                   const ptree& options = ptree(),
                   const std::function<void(legacysim::SimWatch&)>& prepare = nullptr)
        : SimulatedWatch(identity, {ClassRow{className, std::move(creator), {}, options}}, models,
                         prepare) {}
    // The rows of several classes, in order, each for every model.
    SimulatedWatch(const legacysim::SimIdentity& identity, const std::vector<ClassRow>& classes,
                   const std::vector<std::string>& models,
                   const std::function<void(legacysim::SimWatch&)>& prepare = nullptr)
        : device(identity), endpoint(device) {
        discoverytest::registerLayers();
        watch.attach(device);
        if (prepare) prepare(watch);
        for (const ClassRow& row : classes)
            DeviceFactory::appInstance()->addDeviceClass(row.className, row.creator);
        if (!endpoint.listen(0)) return;
        ptree catalogue;
        ptree& devices = catalogue.put_child("devices", ptree());
        for (const ClassRow& row : classes) {
            const ptree rows =
                networkRows(row.className, models, endpoint.port(), row.options, row.versions);
            for (const auto& entry : rows.get_child("devices")) devices.push_back(entry);
        }
        DeviceMatcher::appInstance()->init(catalogue);
        if (auto host = std::dynamic_pointer_cast<Parley::NetworkPortHost>(
                Parley::PortManager::appInstance()->getPortHost(Parley::PORT_TYPE_NETWORK)))
            host->setRetryInterval(std::chrono::milliseconds(200));
        DeviceManager* manager = DeviceManager::appInstance();
        manager->mFoundCallback = &discoverytest::Reports::found;
        manager->mpFoundUserData = &reports;
        manager->mLostCallback = &discoverytest::Reports::lost;
        manager->mpLostUserData = &reports;
        manager->setCycleInterval(std::chrono::milliseconds(100));
        manager->start();
    }
    ~SimulatedWatch() {
        DeviceManager::appInstance()->reset();
        endpoint.stop();
    }

    // The found device, or none when it does not show within the deadline.
    template <typename T>
    std::shared_ptr<T> found() {
        if (!discoverytest::waitFor([&] { return reports.count(true) > 0; })) return nullptr;
        return std::dynamic_pointer_cast<T>(reports.last(true).device);
    }

    legacysim::SimNspDevice device;
    legacysim::SimWatch watch;
    legacysim::SimNspEndpoint endpoint;
    discoverytest::Reports reports;
};

// The factory creator of an NSP end device class: it takes only an NSP host.
template <typename Device>
DeviceFactory::Creator nspCreator() {
    return [](const std::shared_ptr<Parley::ProtocolHost>& host,
              DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
        auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
        if (!nsp) return nullptr;
        return std::make_unique<Device>(nsp, cache);
    };
}

// A device of one class found on a simulated watch; null when it does not show.
template <typename Device>
struct FoundDevice {
    explicit FoundDevice(const legacysim::SimIdentity& identity,
                         const std::vector<std::string>& models = {"Siskin"},
                         const ptree& options = ptree(),
                         const std::function<void(legacysim::SimWatch&)>& prepare = nullptr)
        : sim(Device::kClassName, nspCreator<Device>(), identity, models, options, prepare) {
        device = sim.found<Device>();
    }
    SimulatedWatch sim;
    std::shared_ptr<Device> device;
};

inline legacysim::SimIdentity simIdentity(const char* name, std::uint8_t major, std::uint8_t minor,
                                          std::uint8_t patch, bool extended = true,
                                          std::uint32_t maxDataSize = 1024) {
    legacysim::SimIdentity id;
    id.name = name;
    id.sw[0] = major;
    id.sw[1] = minor;
    id.sw[2] = patch;
    id.extended = extended;
    id.maxDataSize = maxDataSize;
    return id;
}

// The NSP reply wait for one test (short where a test runs into silence), restored afterwards.
class NspWait {
public:
    explicit NspWait(int milliseconds) {
        auto& settings = Vellum::Settings::getSettings();
        mOld = settings.get_optional<int>("NSPTasks.defaultTimeout");
        settings.put("NSPTasks.defaultTimeout", milliseconds);
    }
    ~NspWait() {
        auto& settings = Vellum::Settings::getSettings();
        if (mOld)
            settings.put("NSPTasks.defaultTimeout", *mOld);
        else
            settings.get_child("NSPTasks").erase("defaultTimeout");
    }

private:
    boost::optional<int> mOld;
};

// An end device on the in-memory rig: its task timers and the host's activity timer read the
// rig's clock, and a poll without an answer on its way returns at once.
template <typename Device>
struct ClockRig {
    ClockRig(const char* name, std::uint32_t maxDataSize) {
        NspExtendedDeviceInfo info;
        std::memcpy(info.name, name, std::strlen(name));
        info.maxDataSize = maxDataSize;
        device = std::make_unique<Device>(info, rig.host);
        device->setTaskClock(rig.host->clock.clock());
    }
    devicetest::NspRig rig;
    std::unique_ptr<Device> device;
};

}  // namespace enddevicetest
