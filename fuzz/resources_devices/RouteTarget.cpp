// A route as a client names it: the port or address is checked against the default targets and
// the request URI read for a handle, whatever the bytes, without a crash. A target that passes
// is loopback or a serial device node.
#include "core/common/DebugLog.h"
#include "core/kdx/Node.h"
#include "resources/devices/DevicesRoutes.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    static const auto routes = [] {
        static const auto top = std::make_shared<KDX::Node>("KDX");
        const auto devices = std::make_shared<KDX::Node>("Devices");
        top->createChild(devices);
        auto node = std::make_shared<KDX::DevicesRoutes>(
            nullptr, std::weak_ptr<KDX::ConnectedDevices>(), std::weak_ptr<KDX::LT::LatticeBase>());
        devices->createChild(node);
        return node;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    routes->handleFromUri(text);
    routes->handleFromUri("kelvor://KDX/Devices/Routes/" + text);
    if (KDX::DevicesRoutes::routeAllowed(KDX::LT::ConnectionType::SerialPort, text, "") &&
        !text.empty()) {
        const bool node =
            text.rfind("/dev/tty", 0) == 0 || text.rfind("/dev/serial/by-id/", 0) == 0;
        if (!node || text.find('\0') != std::string::npos ||
            text.find("/../") != std::string::npos || text.size() < 3 ||
            text.compare(text.size() - 3, 3, "/..") == 0)
            std::abort();
    }
    if (KDX::DevicesRoutes::routeAllowed(KDX::LT::ConnectionType::Tcp, "", text) && !text.empty()) {
        std::string host = text.substr(0, text.rfind(':'));
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (host != "localhost" && host.rfind("127.", 0) != 0) std::abort();
    }
    return 0;
}
