#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/kdx/ServerNode.h"
#include "lattice/client/ValueBase.h"
#include "lattice/middleware/engine/ResourceProvider.h"

namespace lattice {
class DynamicMetadataMap;
}

namespace KDX {

class TaskManager;

namespace LT {

class LatticeBase;

// One bypass: the node below the device's target, named by the device's resource path, and
// the provider of the local resource RemoteBypass/<serial>_<path> that the device forwards
// that resource to. The local resource takes an INT32 by PUT and gives back the last one.
class BypassedResource : public ServerNode<JsonBody>, public lattice::ResourceProvider {
public:
    static const char* const sRootPathName;
    static constexpr std::uint8_t kExecutionContext = 2;

    BypassedResource(const std::string& serial, const std::string& bypassPath,
                     const Server* server, std::weak_ptr<TaskManager> taskManager,
                     std::weak_ptr<LatticeBase> lattice);
    ~BypassedResource() override;

    // Sends the bypass request to the device; answers (and keeps) the device's status.
    std::int64_t doBypass();
    // Registers the local resource on the provider's context when it is not yet, which sends
    // the first bypass request; answers the bypass status.
    std::int64_t init();
    std::int64_t getBypassStatus() const { return mBypassStatus; }
    // Unregisters the local resource and unmounts what this bypass mounted. The tree keeps a
    // detached node until its parent goes, so a bypass that is deleted lets go of the
    // middleware here rather than in its destructor; a new bypass for the same path then
    // starts afresh.
    void release();
    // The text the device answered for the bypass.
    std::string getContent() const;
    const std::string& getLocalName() const { return mLocalName; }

    // Log text of a middleware value, and an owned copy of it.
    static std::string handleParams(const lattice::Value& value);
    std::unique_ptr<ltclient::ValueBase> valueToValue(const lattice::Value& value);

    void onGetRequest(lattice::Request& request, const lattice::ParameterList& parameters) override;
    void onPutRequest(lattice::Request& request, const lattice::ParameterList& parameters) override;
    void onSubscribe(lattice::Request& request, const lattice::ParameterList& parameters) override;
    void onUnsubscribe(lattice::Request& request,
                       const lattice::ParameterList& parameters) override;

protected:
    using ServerNode<JsonBody>::del;
    using ServerNode<JsonBody>::get;
    using ServerNode<JsonBody>::post;
    Response post() override;
    Response get() override;
    Response del() override;

private:
    // On the provider's context.
    void registerResources();
    void unregisterResources();
    void unmountMetadata();
    void runOnContext(void (BypassedResource::*step)());
    bool isLocal(const lattice::Request& request) const;

    std::atomic<std::int64_t> mBypassStatus{-1};
    std::weak_ptr<TaskManager> mTaskManager;
    std::weak_ptr<LatticeBase> mLattice;
    std::string mSerial;
    std::string mBypassPath;
    mutable std::mutex mContentLock;
    std::string mContent;
    std::string mLocalName;
    std::unique_ptr<lattice::DynamicMetadataMap> mMetadata;
    std::uint16_t mLocalResourceId = 0xFFFF;
    // Touched only on the provider's context.
    std::unique_ptr<ltclient::ValueBase> mStoredValue;
};

}  // namespace LT
}  // namespace KDX
