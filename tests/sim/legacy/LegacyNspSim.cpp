// A legacy NSP device on TCP loopback, for trying the server by hand:
//   legacy_nsp_simulator (--listen PORT | --connect PORT) [--name N] [--serial S] [--sw a.b.c]
//                       [--hw a.b.c] [--bsl a.b.c] [--basic] [--max-data N] [--connection-id N]
//                       [--bare]
// It prints the port it serves and runs until its standard input closes. Lines on standard
// input: "clock" prints the watch's clock (year month day hours minutes seconds); "appstatus N"
// makes the application status answer carry N as its flag byte (0, the start value, is sound).

#include "SimNspEndpoint.h"
#include "SimWatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool parseVersion(const char* text, std::uint8_t out[3]) {
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(text, "%u.%u.%u", &a, &b, &c) != 3 || a > 255 || b > 255 || c > 255)
        return false;
    out[0] = static_cast<std::uint8_t>(a);
    out[1] = static_cast<std::uint8_t>(b);
    out[2] = static_cast<std::uint8_t>(c);
    return true;
}

int usage() {
    std::cerr
        << "usage: legacy_nsp_simulator (--listen PORT | --connect PORT) [--name N] [--serial S]"
           " [--sw a.b.c] [--hw a.b.c] [--bsl a.b.c] [--basic] [--max-data N]"
           " [--connection-id N] [--bare]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    legacysim::SimIdentity identity;
    bool listen = true;
    long port = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto takes = [&]() { return value && ++i; };
        if (arg == "--basic")
            identity.extended = false;
        else if (arg == "--bare")
            identity.usbFrames = false;
        else if ((arg == "--listen" || arg == "--connect") && takes()) {
            listen = arg == "--listen";
            port = std::strtol(value, nullptr, 10);
        } else if (arg == "--name" && takes())
            identity.name = value;
        else if (arg == "--serial" && takes())
            identity.serial = value;
        else if (arg == "--sw" && takes()) {
            if (!parseVersion(value, identity.sw)) return usage();
        } else if (arg == "--hw" && takes()) {
            if (!parseVersion(value, identity.hw)) return usage();
        } else if (arg == "--bsl" && takes()) {
            if (!parseVersion(value, identity.bsl)) return usage();
        } else if (arg == "--max-data" && takes())
            identity.maxDataSize = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        else if (arg == "--connection-id" && takes())
            identity.connectionId = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 0));
        else
            return usage();
    }
    if (port < 0 || port > 65535 || (!listen && port == 0)) return usage();

    legacysim::SimNspDevice device(identity);
    // Clock, battery, memory areas, display and the watch-data commands answer too.
    legacysim::SimWatch watch;
    watch.attach(device);
    // The application status: a value of four bytes, then the flag byte.
    const auto appStatus = [&watch](unsigned long flag) {
        watch.setReply(38, {0, 0, 0, 0, static_cast<std::uint8_t>(flag)});
    };
    appStatus(0);
    legacysim::SimNspEndpoint endpoint(device);
    if (listen) {
        if (!endpoint.listen(static_cast<std::uint16_t>(port))) {
            std::cerr << "cannot listen on port " << port << "\n";
            return 1;
        }
    } else {
        endpoint.connectTo(static_cast<std::uint16_t>(port));
    }
    std::cout << endpoint.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "clock") {
            const std::vector<int> clock = watch.clock();
            for (size_t i = 0; i < clock.size(); ++i) std::cout << (i ? " " : "") << clock[i];
            std::cout << std::endl;
        } else if (line.compare(0, 10, "appstatus ") == 0) {
            appStatus(std::strtoul(line.c_str() + 10, nullptr, 10));
        }
    }
    endpoint.stop();
    std::cerr << "served " << endpoint.connections() << " connections, " << device.queries()
              << " queries\n";
    return 0;
}
