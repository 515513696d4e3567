#pragma once

#include "core/kdx/ServerNode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace ltjson {
class Json;
}

namespace KDX {
namespace LT {

// A middleware resource provider on its way to the middleware node, which owns it until it
// stops. The core never looks inside, so the deleter travels with it, and so does the
// execution context on whose thread the provider must be freed (-1: any thread).
struct OwnedProvider {
    std::unique_ptr<void, void (*)(void*)> object{nullptr, nullptr};
    int executionContext = -1;

    explicit operator bool() const { return object != nullptr; }
};

namespace detail {
template <class Provider, class = void>
struct ProviderContext {
    static int of(const Provider&) { return -1; }
};
template <class Provider>
struct ProviderContext<
    Provider, std::void_t<decltype(std::declval<const Provider&>().getExecutionContextId())>> {
    static int of(const Provider& provider) { return provider.getExecutionContextId(); }
};
}  // namespace detail

template <class Provider>
OwnedProvider ownProvider(std::unique_ptr<Provider> provider) {
    OwnedProvider owned;
    if (!provider) return owned;
    owned.executionContext = detail::ProviderContext<Provider>::of(*provider);
    owned.object = std::unique_ptr<void, void (*)(void*)>(
        provider.release(), [](void* object) { delete static_cast<Provider*>(object); });
    return owned;
}

// The middleware node as the core sees it: the resource node "Lattice" below the API root
// that runs the middleware client's requests and hands its notifications on as events. Every
// request at or below it reaches its own handlers.
class LatticeBase : public ServerNode<JsonStringBody> {
public:
    // Client operation codes.
    enum Operation { kGet = 1, kPut = 2, kSubscribe = 3, kUnsubscribe = 4, kPost = 5, kDelete = 6 };

    explicit LatticeBase(const Server* server) : ServerNode("Lattice", server, true) {}

    // Keeps the provider with its stop function and runs the start function at once.
    virtual bool addProvider(OwnedProvider provider, std::function<void()> start,
                             std::function<void()> stop) = 0;
    // One blocking request of the middleware client.
    virtual Response sync(int operation, const std::string& device, const std::string& uri,
                          const std::string& body, std::uint64_t timeoutMs, bool critical) = 0;
    // Hands a middleware notification on to the subscribers of its "Uri".
    virtual void notify(const ltjson::Json& notification) = 0;
};

}  // namespace LT
}  // namespace KDX
