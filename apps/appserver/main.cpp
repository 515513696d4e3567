#include "core/appserver/AppServer.h"
#include "core/kdx/ServerImpl.h"

#include <memory>

namespace {

// The service works in the current directory: data, configuration and temporary files.
const char* const kDirectory = ".";

}  // namespace

int main(int argc, char** argv) {
    const KDX::WebsocketServer::Factory factory = [] {
        auto server = std::make_shared<KDX::ServerImpl>(kDirectory, kDirectory, kDirectory, "KDX");
        server->init();
        return std::shared_ptr<KDX::Server>(std::move(server));
    };
    return KDX::runAppServer(argc, argv, factory);
}
