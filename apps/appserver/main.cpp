#include "core/appserver/AppServer.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "server/ServerLoaded.h"

#include <memory>

namespace {

// The service works in the current directory: data, configuration and temporary files.
const char* const kDirectory = ".";

}  // namespace

int main(int argc, char** argv) {
    const KDX::WebsocketServer::Factory factory = [] {
        auto server = std::make_shared<KDX::ServerLoaded>(kDirectory, kDirectory, kDirectory);
        const auto service =
            std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
                kDirectory, kDirectory, kDirectory);
        server->init(service, KDX::ServerLoaded::kFeatureMask, nullptr);
        return std::shared_ptr<KDX::Server>(std::move(server));
    };
    const int status = KDX::runAppServer(argc, argv, factory);
    // The server and its workers are gone: nothing changes the library any more.
    Vellum::LogLibrary::saveOnStop();
    return status;
}
