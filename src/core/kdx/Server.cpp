#include "core/kdx/Server.h"

#include "core/kdx/ServerImpl.h"
#include "core/kdx/StandIns.h"

namespace KDX {
namespace {

// The parts of the shipped program: the middleware time provider, the legacy device tree,
// ephemeris, firmware, logs and the device library.
const int kFeatureMask = 0xDE;

Callback wrap(Server::PlainFunction function, void* context) {
    return Callback([function, context](std::uint32_t taskId, CallType type, const Header& header,
                                        const void* body) {
        return function(context, taskId, type, header, body);
    });
}

}  // namespace

std::unique_ptr<Server> Base::create(const std::string& dataDirectory,
                                     const std::string& configDirectory,
                                     const std::string& tmpDirectory) {
    return Server::createRaw(dataDirectory, configDirectory, tmpDirectory);
}

std::uint32_t Server::post(const std::string& uri, const std::string& body, PlainFunction function,
                           void* context) const {
    return post(uri, body, wrap(function, context));
}
std::uint32_t Server::get(const std::string& uri, const std::string& body, PlainFunction function,
                          void* context) const {
    return get(uri, body, wrap(function, context));
}
std::uint32_t Server::put(const std::string& uri, const std::string& body, PlainFunction function,
                          void* context) const {
    return put(uri, body, wrap(function, context));
}
std::uint32_t Server::del(const std::string& uri, const std::string& body, PlainFunction function,
                          void* context) const {
    return del(uri, body, wrap(function, context));
}

std::uint32_t Server::post(const std::string& uri, const std::string& body,
                           Function function) const {
    return post(uri, body, Callback(std::move(function)));
}
std::uint32_t Server::get(const std::string& uri, const std::string& body,
                          Function function) const {
    return get(uri, body, Callback(std::move(function)));
}
std::uint32_t Server::put(const std::string& uri, const std::string& body,
                          Function function) const {
    return put(uri, body, Callback(std::move(function)));
}
std::uint32_t Server::del(const std::string& uri, const std::string& body,
                          Function function) const {
    return del(uri, body, Callback(std::move(function)));
}

std::unique_ptr<Server> Server::createRaw(const std::string& dataDirectory,
                                          const std::string& configDirectory,
                                          const std::string& tmpDirectory) {
    const std::string data = ServerImpl::resolvePath(dataDirectory);
    const std::string config = ServerImpl::resolvePath(configDirectory);
    const std::string tmp = ServerImpl::resolvePath(tmpDirectory);
    const auto service = std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
        data, config, tmp);
    return createRaw(service, data, config, tmp);
}

std::unique_ptr<Server> Server::createRaw(
    const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service,
    const std::string& dataDirectory, const std::string& configDirectory,
    const std::string& tmpDirectory) {
    auto server =
        std::make_unique<ServerLoaded>(dataDirectory, configDirectory, tmpDirectory, "KDX");
    server->init(service, kFeatureMask, nullptr);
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
