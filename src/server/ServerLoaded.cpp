/*
 * Assembles the running server and takes it apart again. The constructor hands makeLattice to the
 * core; init then binds the legacy service, adds the resources the feature mask selects and,
 * through ServerImpl::init(), has addResources build the device and data nodes. The order inside
 * init matters: the steps after the core's init fetch the connector, the connected devices and the
 * middleware through the getters. The nodes share one ConnectedDevices and one connector, and the
 * destructor stops whatever may still report to them before they go. The static factories at the
 * end construct the server and run init with the shipped feature mask.
 */
#include "server/ServerLoaded.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/kdx/Events.h"
#include "core/kdx/Node.h"
#include "core/kdx/ServerNode.h"
#include "core/kdx/TaskManager.h"
#include "core/kdx/TestTimeScale.h"
#include "lattice/glue/BypassRouter.h"
#include "lattice/glue/Filesystem.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/TvxVersionProvider.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "legacy/service/FirmwareUpdate.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "resources/data/Activity.h"
#include "resources/data/Analytics.h"
#include "resources/data/GNSS.h"
#include "resources/data/Logbook.h"
#include "resources/data/POI.h"
#include "resources/data/Planned.h"
#include "resources/data/Plugin.h"
#include "resources/data/Routes.h"
#include "resources/data/Sleep.h"
#include "resources/data/SportMode.h"
#include "resources/data/TimeZone.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/ConnectingDevices.h"
#include "resources/devices/DeviceConnector.h"
#include "resources/devices/DeviceDiscovery.h"
#include "resources/devices/Devices.h"
#include "resources/devices/ServiceManager.h"
#include "resources/firmware/Firmware.h"
#include "resources/firmware/FirmwareProvider.h"
#include "resources/firmware/FirmwareTransfer.h"
#include "resources/legacy/DevicesLibrary.h"
#include "resources/legacy/DiveLogs.h"
#include "resources/legacy/KelvorDeviceServiceClient.h"
#include "resources/legacy/LegacyDeviceLogbook.h"
#include "resources/legacy/LegacyDevicePOI.h"
#include "resources/legacy/LegacyDeviceResources.h"
#include "resources/legacy/LegacyDeviceRoutes.h"
#include "resources/legacy/LegacyDeviceService.h"
#include "resources/legacy/LegacyDeviceSportMode.h"
#include "resources/legacy/Logs.h"
#include "resources/legacy/SGEEResource.h"
#include "resources/legacy/Settings.h"
#include "resources/legacy/TimeProvider.h"
#include "server/LegacyFirmwareAdapter.h"
#include "server/LegacyFirmwareChecker.h"
#include "server/LegacyFirmwareHooks.h"

#include <algorithm>
#include <chrono>

namespace KDX {
namespace {

const int kTimeZoneCachePeriodSeconds = 300;
// The parent of the optional and fixed resources, whatever the API root.
const char* const kResourceParent = "KDX";
constexpr std::chrono::milliseconds kShortestFrozenWait{1000};

// The middleware node of the core of the tree, with the TVX version provider, which registers
// and unregisters on its own execution context.
std::shared_ptr<LT::LatticeBase> makeLattice(const Server* server,
                                             std::weak_ptr<TaskManager> taskManager) {
    auto lattice = std::make_shared<LT::Lattice>(server, std::move(taskManager));
    auto provider = std::make_unique<LT::TvxVersionProvider>();
    // Taken before ownership moves into the lattice. Both callbacks below use this raw pointer, so
    // they may run only while the lattice still holds the provider.
    auto* version = provider.get();
    // Turns either member function into a callback, so registering and unregistering take the same
    // path: the step is not called directly but handed to the wrapper together with the provider's
    // execution context id.
    const auto onProviderContext = [version](lattice::Result (LT::TvxVersionProvider::*step)()) {
        return [version, step] {
            auto run = [version, step] { (version->*step)(); };
            lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(version->getExecutionContextId(),
                                                                 run, false);
        };
    };
    lattice->addProvider(LT::ownProvider(std::move(provider)),
                         onProviderContext(&LT::TvxVersionProvider::ltRegister),
                         onProviderContext(&LT::TvxVersionProvider::ltUnregister));
    return lattice;
}

// The legacy device nodes under "LegacyDevice".
LegacyDeviceService::Children legacyDeviceChildren() {
    // Fills in makers, not nodes, because each node needs the server and the service, which arrive
    // only when its maker is called. The lambdas capture nothing, so the struct can be copied and
    // kept without lifetime concerns.
    LegacyDeviceService::Children children;
    children.logbook = [](const Server* server,
                          const std::shared_ptr<LegacyDeviceService::Service>& service) {
        return std::make_shared<Vellum::LegacyDeviceLogbook>(server, service);
    };
    children.routes = [](const Server* server,
                         const std::shared_ptr<LegacyDeviceService::Service>& service) {
        return std::make_shared<Vellum::LegacyDeviceRoutes>(server, service);
    };
    children.access = [](const Server* server,
                         const std::shared_ptr<LegacyDeviceService::Service>& service) {
        // This constructor takes the service before the server, the reverse of the other four.
        return std::make_shared<Vellum::LegacyDeviceResources>(service, server);
    };
    children.sportMode = [](const Server* server,
                            const std::shared_ptr<LegacyDeviceService::Service>& service) {
        return std::make_shared<Vellum::LegacyDeviceSportMode>(server, service, false);
    };
    children.poi = [](const Server* server,
                      const std::shared_ptr<LegacyDeviceService::Service>& service) {
        return std::make_shared<Vellum::LegacyDevicePOI>(server, service);
    };
    return children;
}

}  // namespace

ServerLoaded::ServerLoaded(const std::string& dataDirectory, const std::string& configDirectory,
                           const std::string& tmpDirectory)
    : ServerLoaded(dataDirectory, configDirectory, tmpDirectory, "KDX") {}

// The base takes makeLattice as a function, since the node needs the server pointer and the task
// manager that the base supplies. The firmware services are filled in here, so addFirmware can
// copy them into the updater factory whenever init runs.
ServerLoaded::ServerLoaded(const std::string& dataDirectory, const std::string& configDirectory,
                           const std::string& tmpDirectory, const std::string& apiRoot)
    : ServerImpl(dataDirectory, configDirectory, tmpDirectory, apiRoot, makeLattice),
      mFirmwareServices(legacyFirmwareServices()) {}

// The body runs before the members and the ServerImpl base are destroyed, so the getters still
// work here. Each part is locked and tested first, which lets a server whose init never ran, or
// which lacks some part, go down the same path with those steps skipped.
ServerLoaded::~ServerLoaded() {
    // What still calls the server stops before any part of it goes: first the connector, which
    // takes no more reports (the legacy ones included) once the calls under way have ended,
    // then the legacy updates' waits and the legacy device manager's thread, then the device
    // jobs, then the queued tasks.
    if (const auto connector = getDeviceConnector().lock()) connector->shutdown();
    // The member is only a weak reference, so the service may already be gone and the legacy steps
    // are then skipped. If it is still there, this local pointer keeps it alive until the end of
    // the destructor body.
    const auto service = mLegacyService.lock();
    if (service) {
        // A legacy update waiting for its watch to restart would otherwise hold the join of its
        // device's jobs for minutes.
        service->stopDeviceWaits();
        // A task waiting on a silent watch would otherwise hold the join for all its retries.
        service->closeDeviceLinks();
        service->disableConnections();
    }
    // The jobs (an update ending with its error, a transfer) report to the firmware listeners,
    // the device records and the events, all parts of this server: they are joined here, while
    // the pools still serve those reports, never left to end beside the teardown.
    const auto devices = std::dynamic_pointer_cast<ConnectedDevices>(getConnectedDevices().lock());
    // Called once before and once after the task join, so ending the jobs must be repeatable.
    // Either pointer may be null, which leaves out only its own half.
    const auto endJobs = [&devices, &service] {
        if (devices) devices->endDeviceJobs();
        if (service) service->endUpdates();
    };
    endJobs();
    if (const auto tasks = getTaskManager().lock()) tasks->join();
    // A job that one of the last tasks started has stopped at once; the closed pools refuse
    // its reports.
    endJobs();
    // Off the middleware while it still runs: the firmware node holds the provider too.
    if (const auto firmware = mFirmware.lock()) {
        // The node is erased from its actual parent under its own name, so nothing here depends on
        // the API root. The local pointer keeps the node alive during the erase and lets go at the
        // closing brace, before the server's own provider reference is reset.
        if (const auto parent = firmware->getParent()) parent->eraseChild(firmware->getName());
    }
    mFirmwareProvider.reset();
}

void ServerLoaded::init(
    const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service,
    int featureMask, const std::shared_ptr<KelvorDeviceServiceClient>& client) {
    // The flag is set before any work is done, so a later call returns at once even if the first
    // one did not complete; init cannot be used as a retry.
    if (mInitialised) return;
    mInitialised = true;
    // The mask is tested bit by bit. The shipped value 0xDE is 0x80 + 0x40 + 0x10 + 0x08 + 0x04 +
    // 0x02, so it takes all six optional branches of this method.
    if ((featureMask & kTimeProviderFeature) != 0) addTimeProvider();
    mLegacyService = service;
    if (service) {
        // Starts from the default waits and passes each through scaledWait. The result is set
        // before the service is initialised or its connections are enabled here, so devices
        // accepted after that find the scaled values in place.
        Vellum::MobileService::ConnectedDevice::Timing timing;
        timing.restartWait = scaledWait(timing.restartWait);
        timing.loaderBootDelay = scaledWait(timing.loaderBootDelay);
        timing.resetBootDelay = scaledWait(timing.resetBootDelay);
        timing.startAppBootDelay = scaledWait(timing.startAppBootDelay);
        timing.uploadRetryPause = scaledWait(timing.uploadRetryPause);
        service->setDeviceTiming(timing);
        // Without a client of the caller's the service holds the only reference to its own.
        const std::shared_ptr<Vellum::MobileApp::MobileApp> ownClient =
            client ? client : std::make_shared<KelvorDeviceServiceClient>();
        // A failure is logged but does not stop the assembly: the nodes below still receive the
        // service, and the isInit() test further down keeps its connections from being enabled.
        if (!service->init(ownClient)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "ServerLoaded: Failed to init KelvorDeviceServiceImplementation");
        }
    }
    // Added before the core's init and with an empty parent, unlike the resources that follow it.
    // The service is passed on even when it is null.
    if ((featureMask & kLegacyDeviceFeature) != 0) {
        addResource(std::make_shared<LegacyDeviceService>(service, legacyDeviceChildren()), "");
    }
    if ((featureMask & kDevicesLibraryFeature) != 0) {
        addResource(std::make_shared<DevicesLibrary>(this), "");
    }
    // The core's init calls back into addResources, which sets the connected devices and the
    // connector. The code below fetches both through the getters, so it cannot move above this
    // call.
    ServerImpl::init();
    if (service) {
        const auto serviceClient =
            std::dynamic_pointer_cast<KelvorDeviceServiceClient>(service->getClient().lock());
        const auto connector =
            std::dynamic_pointer_cast<DeviceConnector>(getDeviceConnector().lock());
        // Either cast gives null when the part is absent or of another type, and the listener is
        // then left out. It is attached before connections are enabled, so the first device's
        // reports already have a receiver, and it is passed weakly, so this registration does not
        // ask the client to own the connector.
        if (serviceClient && connector) {
            serviceClient->appendDeviceListener(std::weak_ptr<DeviceListener>(connector));
        }
        if (service->isInit()) service->enableConnections();
    }
    if ((featureMask & kLogsFeature) != 0) {
        addResource(
            std::make_shared<Logs>(
                this, std::dynamic_pointer_cast<ConnectedDevices>(getConnectedDevices().lock()),
                std::dynamic_pointer_cast<LT::Lattice>(getLattice().lock())),
            kResourceParent);
    }
    if ((featureMask & kEphemerisFeature) != 0) {
        addResource(std::make_shared<SGEEResource>(this, service, nullptr), kResourceParent);
    }
    // Has to follow the core's init, because the firmware provider is made only when the
    // middleware is found initialised.
    if ((featureMask & kFirmwareFeature) != 0) addFirmware(service);
    // These last two resources do not depend on the mask, and they are given the service even when
    // it is null.
    addResource(std::make_shared<DiveLogs>(this, service), kResourceParent);
    addResource(std::make_shared<Settings>(this, service), kResourceParent);
}

void ServerLoaded::addTimeProvider() {
    auto provider = std::make_unique<LT::TimeProvider>();
    // Ownership passes to addProvider, while the two callbacks keep this raw pointer for init and
    // uninit. They may therefore run only as long as the provider is held.
    LT::TimeProvider* time = provider.get();
    addProvider(
        std::move(provider), [time] { time->init(); }, [time] { time->uninit(); });
}

void ServerLoaded::addFirmware(
    const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service) {
    // Comes first because the node below takes mFirmwareProvider as a constructor argument. When
    // the middleware is not running the member stays null, and the node is built all the same.
    makeFirmwareProvider();
    const auto lattice = std::dynamic_pointer_cast<LT::Lattice>(getLattice().lock());
    auto firmware = std::make_shared<Firmware>(
        this, service ? std::make_shared<LegacyFirmwareAdapter>(service) : nullptr,
        std::dynamic_pointer_cast<ConnectedDevices>(getConnectedDevices().lock()), lattice,
        mFirmwareProvider,
        std::make_shared<LegacyFirmwareChecker>(std::make_shared<Vellum::FirmwareUpdate>()));
    // The factory captures this copy instead of the server object, so it reads no member of the
    // server when it is called later. The timing, in contrast, is built and scaled anew for every
    // updater.
    const DeviceUpdater::Services services = mFirmwareServices;
    firmware->setUpdaterFactory([services](DeviceWorker* worker, const Server* server,
                                           std::weak_ptr<FirmwareUpdateReport> client,
                                           std::shared_ptr<LT::FirmwareProvider> provider) {
        return std::make_shared<DeviceUpdater>(worker, server, std::move(client),
                                               std::move(provider), nullptr, nullptr, services,
                                               DeviceUpdater::Timing().scaled());
    });
    // Runs for a transfer handed to it and replaces both the transport intervals and the
    // finalization wait with scaled values, so the three stay in proportion to each other.
    firmware->setTransferSetup([](FirmwareTransfer& transfer) {
        FirmwareTransporter::Timing timing;
        timing.retryInterval = scaledWait(timing.retryInterval);
        timing.finalizationInterval = scaledWait(timing.finalizationInterval);
        transfer.setTransferTiming(timing);
        transfer.setFinalizationWaitTime(scaledWait(std::chrono::milliseconds(10000)));
    });
    // Kept weakly, so the server adds no owner beside the tree; the destructor uses it to find the
    // node it has to erase.
    mFirmware = firmware;
    // Goes under the current API root, whereas the logs, ephemeris, dive logs and settings go
    // under the fixed kResourceParent.
    addResource(firmware, Vellum::getApiRoot());
}

void ServerLoaded::makeFirmwareProvider() {
    // Registers on the middleware's execution context 1, so only where the middleware runs.
    const auto lattice = std::dynamic_pointer_cast<LT::Lattice>(getLattice().lock());
    if (!lattice || !lattice->isInitialized()) return;
    // A shortened wait stays long enough that a busy machine's pause between two chunks is no
    // frozen transfer.
    LT::FirmwareProvider::Timing timing;
    // If scaling brought the wait down to 200 ms, the maximum would still give 1000 ms; a scaled
    // wait of 5000 ms would be kept as it is.
    timing.frozenAfter = std::max(scaledWait(timing.frozenAfter), kShortestFrozenWait);
    mFirmwareProvider = std::make_shared<LT::FirmwareProvider>(timing);
}

void ServerLoaded::addResources(const std::shared_ptr<Node>& root) {
    const std::string apiRoot = Vellum::getApiRoot();
    const std::weak_ptr<TaskManager> taskManager = getTaskManager();
    // Locked once for both forms: ServiceManager is given the shared pointer, the other nodes the
    // weak one.
    const std::shared_ptr<LT::LatticeBase> middleware = getLattice().lock();
    const std::weak_ptr<LT::LatticeBase> lattice = middleware;

    // Made first, because the nodes below and the connector take a weak pointer to it. It is both
    // registered with the server, where init and the destructor look it up, and added to the tree.
    const auto connectedDevices = std::make_shared<ConnectedDevices>(this, taskManager, lattice);
    setConnectedDevices(connectedDevices);
    root->createChild(connectedDevices);
    const std::weak_ptr<ConnectedDevices> devices = connectedDevices;
    root->createChild(std::make_shared<Devices>(this, devices, lattice));
    root->createChild(std::make_shared<ConnectingDevices>(this));
    const auto connector = std::make_shared<LT::DeviceDiscovery>(this, devices, lattice);
    setDeviceConnector(connector);
    // Closes the circle between the two: the connector received the devices in its constructor,
    // but the devices could not be given a connector that did not exist yet.
    connectedDevices->setDeviceConnector(connector);
    // The event node must already be in the tree at this point. If the path finds nothing, or a
    // node of another type, the connected devices are simply not passed on.
    const auto events =
        std::dynamic_pointer_cast<Events>(root->find(apiRoot + "/EventListener", true));
    if (events) events->setConnectedDevices(connectedDevices);

    // Without the middleware the tree gets only the three device nodes above, and the connector is
    // still set. The data nodes below are left out, while init goes on to add its own resources.
    if (!latticeEnabled()) return;
    const std::weak_ptr<DeviceConnector> weakConnector = connector;
    // Each call makes a new Filesystem, so the nodes that take one do not share it.
    const auto files = [] { return std::make_shared<LT::Filesystem>(); };
    root->createChild(std::make_shared<Logbook>(this, devices, lattice, weakConnector, files()));
    root->createChild(std::make_shared<POI>(this, devices, lattice));
    root->createChild(std::make_shared<Routes>(this, devices, lattice, files()));
    root->createChild(std::make_shared<GNSS>(this, devices, lattice));
    root->createChild(std::make_shared<Analytics>(this, devices, lattice, files()));
    root->createChild(std::make_shared<SportMode>(this, devices, lattice));
    root->createChild(std::make_shared<Planned>(this, devices, lattice));
    root->createChild(std::make_shared<Sleep>(this, devices, lattice, files()));
    root->createChild(std::make_shared<Activity>(this, lattice));
    root->createChild(std::make_shared<TimeZone>(this, lattice, kTimeZoneCachePeriodSeconds));
    root->createChild(std::make_shared<ServiceManager>(this, taskManager, middleware));
    root->createChild(std::make_shared<LT::BypassRouter>(this, taskManager, lattice));
    root->createChild(std::make_shared<Plugin>(this, devices, lattice, files()));
}

// The static factories of the server interface make this assembled server, so they live
// here rather than in the core.
std::unique_ptr<Server> Base::create(const std::string& dataDirectory,
                                     const std::string& configDirectory,
                                     const std::string& tmpDirectory) {
    return Server::createRaw(dataDirectory, configDirectory, tmpDirectory);
}

std::unique_ptr<Server> Server::createRaw(const std::string& dataDirectory,
                                          const std::string& configDirectory,
                                          const std::string& tmpDirectory) {
    // Resolved once here, so the service and the server are given identical paths. The overload
    // that takes a ready service passes its directories on as they were given.
    const std::string data = ServerImpl::resolvePath(dataDirectory);
    const std::string config = ServerImpl::resolvePath(configDirectory);
    const std::string tmp = ServerImpl::resolvePath(tmpDirectory);
    const auto service = std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
        data, config, tmp);
    // The server's own member is a weak pointer, so once this local one is gone only the parts
    // that init handed the service to can keep it alive.
    return createRaw(service, data, config, tmp);
}

std::unique_ptr<Server> Server::createRaw(
    const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service,
    const std::string& dataDirectory, const std::string& configDirectory,
    const std::string& tmpDirectory) {
    auto server = std::make_unique<ServerLoaded>(dataDirectory, configDirectory, tmpDirectory);
    // Separate from construction because the core's init relies on the virtual addResources, which
    // a call from the base constructor would not dispatch to this class. The null client makes
    // init create one when there is a service.
    server->init(service, ServerLoaded::kFeatureMask, nullptr);
    return server;
}

std::shared_ptr<Server> Server::create(const std::string& dataDirectory,
                                       const std::string& configDirectory,
                                       const std::string& tmpDirectory) {
    return createRaw(dataDirectory, configDirectory, tmpDirectory);
}

std::shared_ptr<Server> Server::create(
    const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service,
    const std::string& dataDirectory, const std::string& configDirectory,
    const std::string& tmpDirectory) {
    return createRaw(service, dataDirectory, configDirectory, tmpDirectory);
}

}  // namespace KDX
