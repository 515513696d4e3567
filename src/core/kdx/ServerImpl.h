#pragma once

#include "core/kdx/Server.h"

#include <functional>
#include <memory>
#include <string>

namespace KDX {

class Node;
class TaskManager;
class ConnectedDevices;
class DeviceConnector;
namespace LT {
class Lattice;
class ResourceProvider;
}  // namespace LT

// The resource server: owns the task manager, the resource tree, the middleware node, the
// connected-devices node and the device connector. The verbs may be called from any thread,
// the pools' own threads included; construction and init are not thread-safe.
class ServerImpl : public Server {
public:
    // Makes the top node and the task manager; with initialise set also the core of the tree.
    ServerImpl(bool initialise, std::shared_ptr<LT::Lattice> lattice);
    // Sets up the directories and the API root, then builds the core of the tree.
    ServerImpl(const std::string& dataDirectory, const std::string& configDirectory,
               const std::string& tmpDirectory, const std::string& apiRoot);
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

    virtual std::weak_ptr<ConnectedDevices> getConnectedDevices() const;
    virtual std::weak_ptr<DeviceConnector> getDeviceConnector() const;
    virtual std::weak_ptr<LT::Lattice> getLattice() const;

    // An empty text gives "."; a path that does not exist (or cannot be looked at) the
    // current directory; any other path is returned unchanged.
    static std::string resolvePath(const std::string& path);

    // The API root, version, middleware and events nodes.
    void initEngine(std::shared_ptr<LT::Lattice> lattice);
    // The device, connection and data resources; called once.
    void init();

    // Adds the node below the node at the parent path (the top node when empty, any letter
    // case otherwise); false when there is no node or no such parent.
    bool addResource(std::shared_ptr<Node> node, const std::string& parentPath);
    // Hands the provider to the middleware node; false, and the provider is dropped, when
    // there is none or the middleware is switched off.
    bool addProvider(std::unique_ptr<LT::ResourceProvider> provider, std::function<void()> start,
                     std::function<void()> stop);

private:
    std::uint32_t send(CallType type, const std::string& uri, const std::string& body,
                       const Callback& callback) const;

    std::shared_ptr<LT::Lattice> mLattice;
    std::shared_ptr<Node> mTopNode;
    std::shared_ptr<ConnectedDevices> mConnectedDevices;
    std::shared_ptr<DeviceConnector> mDeviceConnector;
    std::shared_ptr<TaskManager> mTaskManager;
};

}  // namespace KDX
