#pragma once

#include "core/kdx/CallType.h"
#include "core/kdx/Callback.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vellum {
namespace MobileService {
class KelvorDeviceServiceImplementation;
}
}  // namespace Vellum

namespace KDX {

class Server;

class Base {
public:
    virtual ~Base() = default;
    // The same as Server::createRaw with the three directories; defined by the server assembly.
    static std::unique_ptr<Server> create(const std::string& dataDirectory,
                                          const std::string& configDirectory,
                                          const std::string& tmpDirectory);
};

// The request interface of the resource server. Every verb answers at once with a task id:
// not 0 when the request was accepted (its callback is then called once with the RESPONSE),
// 0 when it was not (bad URI, pools shut down), and the callback is never called.
class Server : public Base {
public:
    using PlainFunction = Response (*)(void* context, std::uint32_t taskId, CallType type,
                                       const Header& header, const void* body);
    using Function = Callback::Function;

    virtual std::uint32_t post(const std::string& uri, const std::string& body,
                               PlainFunction function, void* context) const;
    virtual std::uint32_t get(const std::string& uri, const std::string& body,
                              PlainFunction function, void* context) const;
    virtual std::uint32_t put(const std::string& uri, const std::string& body,
                              PlainFunction function, void* context) const;
    virtual std::uint32_t del(const std::string& uri, const std::string& body,
                              PlainFunction function, void* context) const;

    ~Server() override = default;

    virtual std::uint32_t post(const std::string& uri, const std::string& body,
                               const Callback& callback) const = 0;
    virtual std::uint32_t get(const std::string& uri, const std::string& body,
                              const Callback& callback) const = 0;
    virtual std::uint32_t put(const std::string& uri, const std::string& body,
                              const Callback& callback) const = 0;
    virtual std::uint32_t del(const std::string& uri, const std::string& body,
                              const Callback& callback) const = 0;

    virtual std::uint32_t post(const std::string& uri, const std::string& body,
                               Function function) const;
    virtual std::uint32_t get(const std::string& uri, const std::string& body,
                              Function function) const;
    virtual std::uint32_t put(const std::string& uri, const std::string& body,
                              Function function) const;
    virtual std::uint32_t del(const std::string& uri, const std::string& body,
                              Function function) const;

    // Whether some requester still owns exactly the URI's location: a DEL answered 200 may
    // leave its owner in place (a kept service). A server without owners says false.
    virtual bool owned(const std::string& uri) const;
    // The id of the task that owns exactly the URI's location, 0 when none does: whether a
    // name booked by a request is still that request's.
    virtual std::uint32_t ownerOf(const std::string& uri) const;
    // Releases at once every location that requests carrying this requester (Callback's
    // setRequester) own: a client connection that closed. Requests of that requester that
    // complete later own nothing once the requester has expired.
    virtual void releaseRequester(const std::weak_ptr<const void>& requester) const;

    // Resolves the directories, makes the legacy device service and assembles the server
    // with the API root "KDX" and the shipped feature mask. The caller owns the result.
    // These factories make the assembled server, so the server assembly defines them: a
    // program that calls them links it.
    static std::unique_ptr<Server> createRaw(const std::string& dataDirectory,
                                             const std::string& configDirectory,
                                             const std::string& tmpDirectory);
    static std::unique_ptr<Server> createRaw(
        const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service,
        const std::string& dataDirectory, const std::string& configDirectory,
        const std::string& tmpDirectory);
    static std::shared_ptr<Server> create(const std::string& dataDirectory,
                                          const std::string& configDirectory,
                                          const std::string& tmpDirectory);
    static std::shared_ptr<Server> create(
        const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service,
        const std::string& dataDirectory, const std::string& configDirectory,
        const std::string& tmpDirectory);
};

}  // namespace KDX
