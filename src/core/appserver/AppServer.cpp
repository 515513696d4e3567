/*
 * Starts the WebSocket server for the process and turns the way it ends into an exit status. The
 * checks come first and return early with a status code: a second instance, then the port, then
 * the affinity mask. Only after them is the server created, tied to the stop signals and run,
 * which keeps the caller here until the server ends or throws. Both ways out lead through the same
 * teardown.
 */
#include "core/appserver/AppServer.h"

#include "core/common/Status.h"
#include "core/common/ThreadReaper.h"
#include "platform/process/Process.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/system/system_error.hpp>
#include <websocketpp/error.hpp>

#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace KDX {
namespace {

constexpr std::uint32_t kDefaultPort = 9002;
constexpr std::uint32_t kMinPort = 1024;
constexpr std::uint32_t kMaxPort = 65535;

std::unique_ptr<WebsocketServer> wsServer;

// As a standard stream reads an unsigned number: leading blanks skipped, the rest after the
// number ignored, a minus sign wrapping around.
bool readNumber(const char* text, std::uint32_t& value) {
    // A value too large for 32 bits fails like text does, while "-1" becomes 4294967295 and is
    // left for the caller's range check to refuse.
    std::istringstream stream(text);
    stream >> value;
    return !stream.fail();
}

std::string fileName(const char* path) {
    const std::string text = path ? path : "";
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace

int runAppServer(int argc, char** argv, const WebsocketServer::Factory& factory) {
    const std::string name = fileName(argc > 0 ? argv[0] : nullptr);
    // One match is taken to be this process itself, so it needs two to mean that another instance
    // runs.
    if (Process::find_all(name).size() >= 2) {
        std::cerr << CONFLICT << ": " << name
                  << " already running. Only single instance is supported" << std::endl;
        return CONFLICT;
    }

    std::uint32_t port = kDefaultPort;
    if (argc > 1) {
        if (!readNumber(argv[1], port)) {
            std::cerr << BAD_REQUEST << ": "
                      << "Port is not a number" << std::endl;
            return BAD_REQUEST;
        }
        if (port < kMinPort || port > kMaxPort) {
            std::cerr << RANGE_NOT_SATISFIABLE << ": "
                      << "Port must be in range of " << kMinPort << " - " << kMaxPort << std::endl;
            return RANGE_NOT_SATISFIABLE;
        }
    }
    if (argc > 2) {
        // The mask is read only to refuse text that is no number; a valid one draws a notice and
        // startup goes on.
        std::uint32_t affinity = 0;
        if (!readNumber(argv[2], affinity)) {
            std::cerr << BAD_REQUEST << ": "
                      << "Affinity mask is not a number" << std::endl;
            return BAD_REQUEST;
        }
        std::cerr << "Affinity configuration not supported on this platform" << std::endl;
    }

    int status = 0;
    // Creation is inside the try as well, so a failing constructor also ends in a status. The two
    // library exceptions derive from std::exception and must be caught before it, or their error
    // codes would be lost.
    try {
        wsServer = std::make_unique<WebsocketServer>();
        // The signal only hands the stop to the network loop.
        wsServer->StopOnSignals({SIGINT, SIGTERM});
        // The port is the default or has passed the range check, so it fits 16 bits.
        wsServer->Run(factory, static_cast<std::uint16_t>(port));
    } catch (const boost::system::system_error& e) {
        std::cerr << "boost::system::system_error: " << e.what() << std::endl;
        std::cerr << "info: " << boost::diagnostic_information(e) << std::endl;
        status = e.code().value();
    } catch (const websocketpp::exception& e) {
        std::cerr << "websocketpp::exception: " << e.what() << std::endl;
        status = e.code().value();
    } catch (const std::exception& e) {
        std::cerr << "std::exception: " << e.what() << std::endl;
        status = 1;
    } catch (...) {
        std::cerr << "unknown exception!" << std::endl;
        status = 1;
    }
    wsServer.reset();
    // Threads whose owners let go of them on themselves end before the program does.
    Util::ThreadReaper::instance().joinAll();
    return status;
}

}  // namespace KDX
