#pragma once

#include "core/kdx/LatticeBase.h"
#include "core/kdx/Server.h"

#include <functional>
#include <memory>
#include <string>

namespace KDX {

class Node;
class TaskManager;
class ConnectedDevicesBase;
class DeviceConnectorBase;

// The resource server: owns the task manager, the resource tree, the middleware node, the
// connected-devices node and the device connector. The verbs may be called from any thread,
// the pools' own threads included; construction and init are not thread-safe.
// The concrete nodes belong to higher layers: the server assembly hands in the middleware node
// through the maker and adds the device, connection and data resources in addResources.
class ServerImpl : public Server {
public:
    // Makes the middleware node, with its own providers, for a server not handed one.
    using LatticeMaker =
        std::function<std::shared_ptr<LT::LatticeBase>(const Server*, std::weak_ptr<TaskManager>)>;

    // Makes the top node and the task manager; with initialise set also the core of the tree.
    ServerImpl(bool initialise, std::shared_ptr<LT::LatticeBase> lattice,
               LatticeMaker makeLattice = {});
    // Sets up the directories and the API root, then builds the core of the tree.
    ServerImpl(const std::string& dataDirectory, const std::string& configDirectory,
               const std::string& tmpDirectory, const std::string& apiRoot,
               LatticeMaker makeLattice = {});
    ~ServerImpl() override;

    ServerImpl(const ServerImpl&) = delete;
    ServerImpl& operator=(const ServerImpl&) = delete;

    using Server::del;
    using Server::get;
    using Server::post;
    using Server::put;

    std::uint32_t post(const std::string& uri, const std::string& body,
                       const Callback& callback) const override;
    std::uint32_t get(const std::string& uri, const std::string& body,
                      const Callback& callback) const override;
    std::uint32_t put(const std::string& uri, const std::string& body,
                      const Callback& callback) const override;
    std::uint32_t del(const std::string& uri, const std::string& body,
                      const Callback& callback) const override;
    bool owned(const std::string& uri) const override;
    std::uint32_t ownerOf(const std::string& uri) const override;
    void releaseRequester(const std::weak_ptr<const void>& requester) const override;

    virtual std::weak_ptr<ConnectedDevicesBase> getConnectedDevices() const;
    virtual std::weak_ptr<DeviceConnectorBase> getDeviceConnector() const;
    virtual std::weak_ptr<LT::LatticeBase> getLattice() const;

    // An empty text gives "."; a path that does not exist (or cannot be looked at) the
    // current directory; any other path is returned unchanged.
    static std::string resolvePath(const std::string& path);

    // Missing, or anything but false, leaves the middleware on.
    static bool latticeEnabled();

    // The API root, version, middleware and events nodes.
    void initEngine(std::shared_ptr<LT::LatticeBase> lattice);
    // The device, connection and data resources (addResources); called once.
    void init();

    // Adds the node below the node at the parent path (the top node when empty, any letter
    // case otherwise); false when there is no node or no such parent.
    bool addResource(std::shared_ptr<Node> node, const std::string& parentPath);
    // Hands the provider to the middleware node; false, and the provider is dropped, when
    // there is none or the middleware is switched off.
    bool addProvider(LT::OwnedProvider provider, std::function<void()> start,
                     std::function<void()> stop);
    template <class Provider>
    bool addProvider(std::unique_ptr<Provider> provider, std::function<void()> start,
                     std::function<void()> stop) {
        return addProvider(LT::ownProvider(std::move(provider)), std::move(start), std::move(stop));
    }

protected:
    // Adds the device, connection and data resources below the API root node; the server
    // alone has none.
    virtual void addResources(const std::shared_ptr<Node>& apiRoot);
    // The server keeps these for its lifetime and shuts the connector down when it goes.
    void setConnectedDevices(std::shared_ptr<ConnectedDevicesBase> connectedDevices);
    void setDeviceConnector(std::shared_ptr<DeviceConnectorBase> connector);
    std::weak_ptr<TaskManager> getTaskManager() const { return mTaskManager; }

private:
    std::uint32_t send(CallType type, const std::string& uri, const std::string& body,
                       const Callback& callback) const;

    LatticeMaker mMakeLattice;
    std::shared_ptr<LT::LatticeBase> mLattice;
    std::shared_ptr<Node> mTopNode;
    std::shared_ptr<ConnectedDevicesBase> mConnectedDevices;
    std::shared_ptr<DeviceConnectorBase> mDeviceConnector;
    std::shared_ptr<TaskManager> mTaskManager;
};

}  // namespace KDX
