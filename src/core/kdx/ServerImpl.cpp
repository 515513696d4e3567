#include "core/kdx/ServerImpl.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/Events.h"
#include "core/kdx/Root.h"
#include "core/kdx/StandIns.h"
#include "core/kdx/TaskManager.h"
#include "core/kdx/Version.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

namespace KDX {
namespace {

const int kTimeZoneCachePeriodSeconds = 300;

void trace(const char* text) { ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "%s", text); }

// Missing, or anything but false, leaves the middleware on.
bool latticeEnabled() {
    const auto enabled = Vellum::Settings::getSettings().get_optional<bool>("latticeEnabled");
    return !enabled || *enabled;
}

}  // namespace

ServerImpl::ServerImpl(bool initialise, std::shared_ptr<LT::Lattice> lattice) {
    mTaskManager = std::make_shared<TaskManager>(TaskManager::poolSizeSetting());
    mTopNode = std::make_shared<Node>();
    if (initialise) initEngine(std::move(lattice));
}

ServerImpl::ServerImpl(const std::string& dataDirectory, const std::string& configDirectory,
                       const std::string& tmpDirectory, const std::string& apiRoot)
    : ServerImpl(false, nullptr) {
    Vellum::setPaths(resolvePath(dataDirectory), resolvePath(configDirectory),
                     resolvePath(tmpDirectory));
    Vellum::setApiRoot(apiRoot);
    initEngine(nullptr);
}

ServerImpl::~ServerImpl() {
    mConnectedDevices.reset();
    if (mDeviceConnector) mDeviceConnector->shutdown();
    if (mTaskManager) {
        // From here every verb answers 0. Jobs already queued still run and may use the tree
        // and the verbs: they end before anything they use goes.
        mTaskManager->close();
        mTaskManager->join();
    }
    mDeviceConnector.reset();
    if (mTopNode) mTopNode->erase(Vellum::getApiRoot() + "/BypassRouter");
    mTaskManager.reset();
    mTopNode.reset();
    mLattice.reset();
}

std::uint32_t ServerImpl::send(CallType type, const std::string& uri, const std::string& body,
                               const Callback& callback) const {
    const auto taskManager = mTaskManager;
    if (!taskManager) return 0;
    return taskManager->post(type, uri, body, callback);
}

std::uint32_t ServerImpl::post(const std::string& uri, const std::string& body,
                               const Callback& callback) const {
    return send(POST, uri, body, callback);
}
std::uint32_t ServerImpl::get(const std::string& uri, const std::string& body,
                              const Callback& callback) const {
    return send(GET, uri, body, callback);
}
std::uint32_t ServerImpl::put(const std::string& uri, const std::string& body,
                              const Callback& callback) const {
    return send(PUT, uri, body, callback);
}
std::uint32_t ServerImpl::del(const std::string& uri, const std::string& body,
                              const Callback& callback) const {
    return send(DEL, uri, body, callback);
}

std::weak_ptr<ConnectedDevices> ServerImpl::getConnectedDevices() const {
    return mConnectedDevices;
}
std::weak_ptr<DeviceConnector> ServerImpl::getDeviceConnector() const { return mDeviceConnector; }
std::weak_ptr<LT::Lattice> ServerImpl::getLattice() const { return mLattice; }

std::string ServerImpl::resolvePath(const std::string& path) {
    if (path.empty()) return ".";
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error) {
        return boost::filesystem::current_path().string();
    }
    return path;
}

void ServerImpl::initEngine(std::shared_ptr<LT::Lattice> lattice) {
    trace("ServerImpl: server engine init started");
    const auto root = std::make_shared<Root>(this, Vellum::getApiRoot());
    mTopNode->createChild(root);
    root->createChild(std::make_shared<Version>(this));
    if (!latticeEnabled()) {
        trace("ServerImpl: lattice disabled");
    } else {
        const bool own = !lattice;
        if (own) lattice = std::make_shared<LT::Lattice>(this, mTaskManager);
        root->createChild(lattice);
        mLattice = lattice;
        trace("ServerImpl: lattice enabled");
        if (own) {
            auto provider = std::make_unique<LT::TvxVersionProvider>();
            auto* version = provider.get();
            lattice->addProvider(
                std::move(provider), [version] { version->ltRegister(); },
                [version] { version->ltUnregister(); });
        }
    }
    root->createChild(std::make_shared<Events>(this, mTaskManager, mLattice));
    trace("ServerImpl: server engine init done");
}

void ServerImpl::init() {
    trace("ServerImpl: server resource inits started");
    const std::string apiRoot = Vellum::getApiRoot();
    if (const auto root = mTopNode->findChild(apiRoot, true)) {
        mConnectedDevices = std::make_shared<ConnectedDevices>(this, mTaskManager, mLattice);
        root->createChild(mConnectedDevices);
        root->createChild(std::make_shared<Devices>(this, mConnectedDevices, mLattice));
        root->createChild(std::make_shared<ConnectingDevices>(this));
        mDeviceConnector = std::make_shared<LT::DeviceDiscovery>(this, mConnectedDevices, mLattice);
        mConnectedDevices->setDeviceConnector(mDeviceConnector);
        const auto events =
            std::dynamic_pointer_cast<Events>(root->find(apiRoot + "/EventListener", true));
        if (events) events->setConnectedDevices(mConnectedDevices);

        if (latticeEnabled()) {
            const std::weak_ptr<ConnectedDevices> devices = mConnectedDevices;
            const std::weak_ptr<LT::Lattice> lattice = mLattice;
            const auto files = [] { return std::make_shared<LT::Filesystem>(); };
            root->createChild(
                std::make_shared<Logbook>(this, devices, lattice, mDeviceConnector, files()));
            root->createChild(std::make_shared<POI>(this, devices, lattice));
            root->createChild(std::make_shared<Routes>(this, devices, lattice, files()));
            root->createChild(std::make_shared<GNSS>(this, devices, lattice));
            root->createChild(std::make_shared<Analytics>(this, devices, lattice, files()));
            root->createChild(std::make_shared<SportMode>(this, devices, lattice));
            root->createChild(std::make_shared<Planned>(this, devices, lattice));
            root->createChild(std::make_shared<Sleep>(this, devices, lattice, files()));
            root->createChild(std::make_shared<Activity>(this, lattice));
            root->createChild(
                std::make_shared<TimeZone>(this, lattice, kTimeZoneCachePeriodSeconds));
            root->createChild(std::make_shared<ServiceManager>(this, mTaskManager, mLattice));
            root->createChild(std::make_shared<LT::BypassRouter>(this, mTaskManager, lattice));
            root->createChild(std::make_shared<Plugin>(this, devices, lattice, files()));
        }
    }
    trace("ServerImpl: server resource inits done");
}

bool ServerImpl::addResource(std::shared_ptr<Node> node, const std::string& parentPath) {
    const auto parent = parentPath.empty() ? mTopNode : mTopNode->find(parentPath, true);
    if (!parent || !node) return false;
    if (auto* serverNode = dynamic_cast<ServerNodeBase*>(node.get())) serverNode->setServer(this);
    parent->createChild(node);
    return true;
}

bool ServerImpl::addProvider(std::unique_ptr<LT::ResourceProvider> provider,
                             std::function<void()> start, std::function<void()> stop) {
    if (!provider || !mLattice) return false;
    return mLattice->addProvider(std::move(provider), std::move(start), std::move(stop));
}

}  // namespace KDX
