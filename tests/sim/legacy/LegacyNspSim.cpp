// A legacy NSP device on TCP loopback, for trying the server by hand:
//   legacy_nsp_simulator (--listen PORT | --connect PORT) [--name N] [--serial S] [--sw a.b.c]
//                       [--hw a.b.c] [--bsl a.b.c] [--basic] [--max-data N] [--connection-id N]
//                       [--bare] [--moa [--samples N] [--real-serial R]] [--loader NAME]
//   legacy_nsp_simulator --moa-log-options
// It prints the port it serves and runs until its standard input closes. Lines on standard
// input: "clock" prints the watch's clock (year month day hours minutes seconds); "appstatus N"
// makes the application status answer carry N as its flag byte (0, the start value, is sound);
// "count ID SUB" prints how many requests of message ID, sub-id SUB came in; "fail ID SUB F"
// answers them with the error flags F from then on (0 answers them again); "silent ID SUB 1"
// leaves them unanswered from then on ("silent ID SUB 0" answers them again).
// --moa makes it a third-generation watch (the Moa model unless --name, --sw or --hw say
// otherwise) with its binary data areas and a logbook of one exercise of N extra samples
// (3600 unless told); its real serial is R, the serial unless told. --moa-log-options prints
// the <log> element of a catalogue row that converts that exercise, and ends. --loader gives
// the watch an update loader that comes back under the device name NAME after the update-mode
// command (without it, that command is refused) and forgets the user's data when it took a
// firmware.

#include "SimLoader.h"
#include "SimMoaWatch.h"
#include "SimNspEndpoint.h"
#include "SimWatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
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
           " [--connection-id N] [--bare] [--moa [--samples N] [--real-serial R]] [--loader NAME]\n"
           "       legacy_nsp_simulator --moa-log-options\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    legacysim::SimIdentity identity;
    bool listen = true;
    long port = -1;
    bool moa = false;
    unsigned samples = 3600;
    std::string realSerial;
    std::string loaderName;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--moa-log-options") {
            std::cout << legacysim::SimMoaWatch::logOptionsXml() << std::endl;
            return 0;
        }
        // The Moa identity first, so that the other options can change it.
        if (arg == "--moa" && !moa) {
            moa = true;
            identity = legacysim::SimMoaWatch::identity(identity.serial);
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto takes = [&]() { return value && ++i; };
        if (arg == "--moa")
            continue;
        else if (arg == "--samples" && takes())
            samples = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--real-serial" && takes())
            realSerial = value;
        else if (arg == "--loader" && takes())
            loaderName = value;
        else if (arg == "--basic")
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
    if (moa)
        legacysim::SimMoaWatch::install(watch, realSerial.empty() ? identity.serial : realSerial,
                                        samples);
    legacysim::SimNspEndpoint endpoint(device);
    std::unique_ptr<legacysim::SimLoader> loader;
    if (!loaderName.empty())
        loader = std::make_unique<legacysim::SimLoader>(device, watch, endpoint, loaderName);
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
        } else if (line.compare(0, 6, "count ") == 0) {
            unsigned id = 0, subId = 0;
            if (std::sscanf(line.c_str() + 6, "%u %u", &id, &subId) == 2)
                std::cout << watch.count(static_cast<std::uint8_t>(id),
                                         static_cast<std::uint8_t>(subId))
                          << std::endl;
            else
                std::cout << "?" << std::endl;
        } else if (line.compare(0, 5, "fail ") == 0) {
            unsigned id = 0, subId = 0, flags = 0;
            if (std::sscanf(line.c_str() + 5, "%u %u %u", &id, &subId, &flags) == 3)
                watch.setErrorFlags(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(subId),
                                    static_cast<std::uint8_t>(flags));
        } else if (line.compare(0, 7, "silent ") == 0) {
            unsigned id = 0, subId = 0, silent = 0;
            if (std::sscanf(line.c_str() + 7, "%u %u %u", &id, &subId, &silent) == 3)
                watch.setSilent(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(subId),
                                silent != 0);
        }
    }
    loader.reset();
    endpoint.stop();
    std::cerr << "served " << endpoint.connections() << " connections, " << device.queries()
              << " queries\n";
    return 0;
}
