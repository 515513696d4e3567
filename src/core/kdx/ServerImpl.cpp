/*
 * Assembles the server: a task manager that carries requests and a node tree that starts at the
 * API root. Construction builds the root, version, optional lattice and events nodes; init() then
 * lets a derived class add its resources beneath them. Every verb goes through send() to the task
 * manager, which also answers the ownership queries. The destructor takes these parts down in a
 * fixed order, because queued jobs may still use the tree while it waits for them.
 */
#include "core/kdx/ServerImpl.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/ConnectedDevicesBase.h"
#include "core/kdx/DeviceConnectorBase.h"
#include "core/kdx/Events.h"
#include "core/kdx/Root.h"
#include "core/kdx/TaskManager.h"
#include "core/kdx/Version.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

namespace KDX {
namespace {

void trace(const char* text) { ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "%s", text); }

}  // namespace

// A setting that is absent or cannot be read as a bool counts as enabled; only an explicit false
// turns the lattice off.
bool ServerImpl::latticeEnabled() {
    const auto enabled = Vellum::Settings::getSettings().get_optional<bool>("latticeEnabled");
    return !enabled || *enabled;
}

ServerImpl::ServerImpl(bool initialise, std::shared_ptr<LT::LatticeBase> lattice,
                       LatticeMaker makeLattice)
    : mMakeLattice(std::move(makeLattice)) {
    // The task manager and the top node must exist before initEngine, which hands the first to the
    // nodes it makes and hangs them under the second.
    mTaskManager = std::make_shared<TaskManager>(TaskManager::poolSizeSetting());
    mTopNode = std::make_shared<Node>();
    if (initialise) initEngine(std::move(lattice));
}

// Delegates with initialise false because the paths and the API root have to be set before
// initEngine names the root node after them. Once the delegated constructor has finished, the
// destructor runs even if a later step here throws, so it must cope with a server that is only
// partly assembled.
ServerImpl::ServerImpl(const std::string& dataDirectory, const std::string& configDirectory,
                       const std::string& tmpDirectory, const std::string& apiRoot,
                       LatticeMaker makeLattice)
    : ServerImpl(false, nullptr, std::move(makeLattice)) {
    Vellum::setPaths(resolvePath(dataDirectory), resolvePath(configDirectory),
                     resolvePath(tmpDirectory));
    Vellum::setApiRoot(apiRoot);
    initEngine(nullptr);
}

ServerImpl::~ServerImpl() {
    mConnectedDevices.reset();
    // The connector is shut down while the task manager still accepts work, but released only
    // after the join, so that jobs still running do not lose it.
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
    // Held until last, so the lattice node outlives the tree that also refers to it.
    mLattice.reset();
}

std::uint32_t ServerImpl::send(CallType type, const std::string& uri, const std::string& body,
                               const Callback& callback) const {
    // The local copy keeps the task manager alive for the length of the call; without a task
    // manager the verb answers 0, the id for a request not accepted.
    const auto taskManager = mTaskManager;
    if (!taskManager) return 0;
    return taskManager->post(type, uri, body, callback);
}

bool ServerImpl::owned(const std::string& uri) const {
    const auto taskManager = mTaskManager;
    return taskManager && taskManager->owns(uri);
}

std::uint32_t ServerImpl::ownerOf(const std::string& uri) const {
    const auto taskManager = mTaskManager;
    return taskManager ? taskManager->ownerOf(uri) : 0;
}

void ServerImpl::releaseRequester(const std::weak_ptr<const void>& requester) const {
    if (const auto taskManager = mTaskManager) taskManager->releaseRequester(requester);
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

// The getters hand out weak pointers, so a caller who keeps one does not prolong the object's life
// past the server's; it is empty when nothing was set.
std::weak_ptr<ConnectedDevicesBase> ServerImpl::getConnectedDevices() const {
    return mConnectedDevices;
}
std::weak_ptr<DeviceConnectorBase> ServerImpl::getDeviceConnector() const {
    return mDeviceConnector;
}
std::weak_ptr<LT::LatticeBase> ServerImpl::getLattice() const { return mLattice; }

// An empty path becomes "."; one that does not exist or cannot be checked is replaced by the
// current directory, not created. Only an existing path comes back unchanged.
std::string ServerImpl::resolvePath(const std::string& path) {
    if (path.empty()) return ".";
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error) {
        return boost::filesystem::current_path().string();
    }
    return path;
}

void ServerImpl::initEngine(std::shared_ptr<LT::LatticeBase> lattice) {
    trace("ServerImpl: server engine init started");
    const auto root = std::make_shared<Root>(this, Vellum::getApiRoot());
    mTopNode->createChild(root);
    root->createChild(std::make_shared<Version>(this));
    if (!latticeEnabled()) {
        trace("ServerImpl: lattice disabled");
    } else {
        // A node of our own comes from the maker with its own providers already added.
        if (!lattice && mMakeLattice) lattice = mMakeLattice(this, mTaskManager);
        if (lattice) {
            root->createChild(lattice);
            mLattice = lattice;
            trace("ServerImpl: lattice enabled");
        } else {
            trace("ServerImpl: no lattice node");
        }
    }
    // Comes after the lattice step because it is given mLattice, which is null when the lattice is
    // disabled or none was made.
    root->createChild(std::make_shared<Events>(this, mTaskManager, mLattice));
    trace("ServerImpl: server engine init done");
}

// Separate from construction because addResources is virtual: called from the constructor, it
// would run the empty version below instead of a derived one. Without a root node, as when
// initialise was false and initEngine never ran, nothing is added.
void ServerImpl::init() {
    trace("ServerImpl: server resource inits started");
    if (const auto root = mTopNode->findChild(Vellum::getApiRoot(), true)) addResources(root);
    trace("ServerImpl: server resource inits done");
}

void ServerImpl::addResources(const std::shared_ptr<Node>&) {}

void ServerImpl::setConnectedDevices(std::shared_ptr<ConnectedDevicesBase> connectedDevices) {
    mConnectedDevices = std::move(connectedDevices);
}

void ServerImpl::setDeviceConnector(std::shared_ptr<DeviceConnectorBase> connector) {
    mDeviceConnector = std::move(connector);
}

bool ServerImpl::addResource(std::shared_ptr<Node> node, const std::string& parentPath) {
    // An empty parent path means the top node, beside the API root rather than under it.
    const auto parent = parentPath.empty() ? mTopNode : mTopNode->find(parentPath, true);
    if (!parent || !node) return false;
    // Nodes that need a server get it before they join the tree, so none can be found there
    // without one.
    if (auto* serverNode = dynamic_cast<ServerNodeBase*>(node.get())) serverNode->setServer(this);
    parent->createChild(node);
    return true;
}

bool ServerImpl::addProvider(LT::OwnedProvider provider, std::function<void()> start,
                             std::function<void()> stop) {
    // Also refuses when there is no lattice node, so providers can be added only after initEngine
    // has set one.
    if (!provider || !mLattice) return false;
    return mLattice->addProvider(std::move(provider), std::move(start), std::move(stop));
}

}  // namespace KDX
