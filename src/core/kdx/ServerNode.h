#pragma once

#include "core/kdx/BodyKinds.h"
#include "core/kdx/CallType.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "core/kdx/ServerNodeBase.h"
#include "core/kdx/Sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace KDX {

// A resource: registers its path with the server when added to the tree, turns the request
// body into its body kind and calls the handler of the request's call type. Derived
// resources override the handler level they need (with header, with body only, or bare).
template <class Body>
class ServerNode : public ServerNodeBase {
public:
    using BodyType = typename Body::Type;
    using Handler = std::function<Response(const Header&, const BodyType&)>;

    // With handleSubtree set, every request at or below the node goes to its own handlers.
    ServerNode(std::string name, const Server* server, bool handleSubtree = false);
    ~ServerNode() override;

    void setServer(const Server* server) override;

    // Entry point of every request for the node.
    Response callback(std::uint32_t taskId, CallType type, const Header& header, const void* body);
    Response forward(CallType type, const Header& header, const BodyType& body);
    // Passes the request to the server node of the same kind at the path below this one.
    Response forward(CallType type, const Header& header, const BodyType& body,
                     const std::string& path);
    Response registerChild(const BodyType& body, const std::string& path);

    // The task that registered the node and owns its path; 0 before.
    std::uint32_t getTaskId() const { return mTaskId; }

protected:
    Response doRegisterNode(const Header* cause) override;

    virtual Response post(const Header& header, const BodyType& body);
    virtual Response get(const Header& header, const BodyType& body);
    virtual Response put(const Header& header, const BodyType& body);
    virtual Response del(const Header& header, const BodyType& body);
    virtual Response post(const BodyType& body);
    virtual Response get(const BodyType& body);
    virtual Response put(const BodyType& body);
    virtual Response del(const BodyType& body);
    virtual Response post();
    virtual Response get();
    virtual Response put();
    virtual Response del();

    // The time the registration waits for its parent's answer.
    static constexpr std::uint64_t kRegistrationTimeoutMs = 5000;

private:
    SyncInternal<NullBody> mSync;
    std::map<CallType, Handler> mHandlers;
    std::atomic<std::uint32_t> mTaskId{0};
    bool mHandleSubtree;
};

extern template class ServerNode<JsonBody>;
extern template class ServerNode<JsonPTreeBody>;
extern template class ServerNode<JsonStringBody>;
extern template class ServerNode<NullBody>;

}  // namespace KDX
