/*
 * Keeps the table of middleware routes that clients add, list and delete over the server. A POST
 * checks the target against the loopback and serial-device rule, numbers the route, has the
 * middleware add it and only then records it; GET and DELETE read the number back out of the
 * request URI to find the entry. The mutex guards the counter and the table. DELETE hands the
 * middleware the same name, type and address the route was added with, which is why the entry
 * keeps them.
 */
#include "resources/devices/DevicesRoutes.h"

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "lattice/glue/Lattice.h"
#include "resources/devices/ConnectionTypeText.h"

#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <limits>
#include <sstream>

namespace KDX {
namespace {

#define ROUTES_LOG(level, ...) ____debugOut(level, __FILE__, __LINE__, __VA_ARGS__)

using ltjson::Json;

constexpr const char* kRouteNotFound = "Route not found";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// A device node itself: /dev/tty* or a link in /dev/serial/by-id, with no way back up.
bool serialDeviceNode(const std::string& path) {
    const std::string byId = "/dev/serial/by-id/";
    std::string rest;
    if (startsWith(path, byId)) {
        rest = path.substr(byId.size());
    } else if (startsWith(path, "/dev/tty")) {
        // Drops only "/dev/", so "/dev/ttyUSB0" leaves "ttyUSB0" while "/dev/tty/../sda" leaves
        // "tty/../sda", which the slash test below refuses.
        rest = path.substr(5);
    } else {
        return false;
    }
    return !rest.empty() && rest.find('/') == std::string::npos && rest != "." && rest != "..";
}

// Four decimal octets, at most three digits and 255 each.
bool ipv4Loopback(const std::string& host) {
    int octets = 0;
    std::size_t i = 0;
    int first = -1;
    while (octets < 4) {
        std::size_t digits = 0;
        int value = 0;
        // Three digits are the most one octet takes: in "1270.0.0.1" the loop stops after 127, and
        // where a dot is expected next there is a 0, so the address is refused.
        while (i < host.size() && std::isdigit(static_cast<unsigned char>(host[i])) && digits < 3) {
            value = value * 10 + (host[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        if (octets == 0) first = value;
        ++octets;
        if (octets < 4) {
            if (i >= host.size() || host[i] != '.') return false;
            ++i;
        }
    }
    // The whole text must be used up, so "127.0.0.1.5" fails at its fourth dot. The whole 127
    // block passes, not just 127.0.0.1.
    return i == host.size() && first == 127;
}

// "host" or "host:port" naming the local machine by a literal loopback address or its name;
// other names are refused, since they may resolve elsewhere by the time the route connects.
bool loopbackAddress(const std::string& address) {
    std::string host = address;
    const std::size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
        const std::string port = address.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (const char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        host = address.substr(0, colon);
    }
    std::string lower;
    for (const char c : host)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "localhost" || ipv4Loopback(host);
}

}  // namespace

DevicesRoutes::DevicesRoutes(const Server* server, std::weak_ptr<ConnectedDevices>,
                             std::weak_ptr<LT::LatticeBase> lattice)
    : ServerNode("Routes", server, true), mLattice(std::move(lattice)) {}

std::uint32_t DevicesRoutes::handleFromUri(const std::string& uri) const {
    const std::size_t scheme = uri.find("://");
    const std::string path = scheme == std::string::npos ? uri : uri.substr(scheme + 3);
    // The separator belongs to the prefix, so a sibling whose name merely begins like this node's
    // does not match, and the bare node path yields 0, the collection.
    const std::string own = getFullName() + Node::kSeparator;
    if (!startsWithNoCase(path, own)) return 0;
    std::size_t i = own.size();
    while (i < path.size() && std::isspace(static_cast<unsigned char>(path[i]))) ++i;
    // 64 bits wide, so that the multiplication cannot wrap before the limit test: at most
    // 4294967295 * 10 + 9 is ever formed. Parsing ends at the first non-digit, so "12/x" gives 12.
    std::uint64_t handle = 0;
    bool digits = false;
    for (; i < path.size() && std::isdigit(static_cast<unsigned char>(path[i])); ++i) {
        handle = handle * 10 + static_cast<std::uint64_t>(path[i] - '0');
        // Beyond any handle ever given: names no route.
        if (handle > std::numeric_limits<std::uint32_t>::max()) return 0;
        digits = true;
    }
    return digits ? static_cast<std::uint32_t>(handle) : 0;
}

Json DevicesRoutes::getRouteJson(const RouteInfo& route) {
    Json::object json{{"PortName", route.portName}};
    if (!route.serial.empty()) json.emplace_back("Serial", route.serial);
    json.emplace_back("Type", LT::toText(route.type));
    if (!route.address.empty()) json.emplace_back("Address", route.address);
    json.emplace_back("Uri", route.uri);
    return Json(std::move(json));
}

bool DevicesRoutes::routeAllowed(LT::ConnectionType type, const std::string& portName,
                                 const std::string& address) {
    // The setting is read on each call and lifts every check below, the one for NUL bytes
    // included.
    if (Vellum::Settings::getSettings().get<bool>("routesAllowAnyAddress", false)) return true;
    // The middleware takes C strings: a NUL byte would cut the name short after the check.
    if (portName.find('\0') != std::string::npos || address.find('\0') != std::string::npos)
        return false;
    switch (type) {
        case LT::ConnectionType::SerialPort:
            // Without a port name the middleware only records the route and opens nothing.
            return portName.empty() || serialDeviceNode(portName);
        case LT::ConnectionType::Tcp:
        case LT::ConnectionType::Udp:
            return address.empty() || loopbackAddress(address);
        default:
            // The middleware makes no route of any other kind.
            return true;
    }
}

Response DevicesRoutes::post(const Json& body) {
    const std::string portName = body["PortName"].string_value();
    const std::string serial = body["Serial"].string_value();
    const std::string address = body["Address"].string_value();
    const std::string typeText =
        body["Type"].type() == Json::NUL ? "UART" : body["Type"].string_value();
    LT::ConnectionType type = LT::ConnectionType::Unknown;
    std::istringstream(typeText) >> type;

    // Adding a route needs the concrete LT::Lattice, so an expired pointer or another kind of
    // LatticeBase ends here, before a number is used up.
    const auto lattice = std::dynamic_pointer_cast<LT::Lattice>(mLattice.lock());
    if (!lattice) return Response::makeError(INTERNAL_SERVER_ERROR, "No lattice");
    if (!routeAllowed(type, portName, address)) {
        return Response::makeError(FORBIDDEN, "Route to this port or address is not allowed");
    }
    ROUTES_LOG(LOG_LEVEL_DEBUG, "Adding route to %s",
               portName.empty() ? address.c_str() : portName.c_str());

    // The number is taken under the lock but the middleware is called without it, so a slow
    // addRoute holds up no other request here. Counting before use makes 1 the first handle and
    // leaves 0 free to mean the collection. A failed addRoute leaves a gap: if 3 fails, the next
    // route is 4.
    std::uint32_t handle = 0;
    {
        std::lock_guard<std::mutex> lock(mRoutesMutex);
        handle = ++mCounter;
    }
    const std::string number = std::to_string(handle);
    const std::string name = serial.empty() ? "kdxroute_" + number : serial;
    const std::string uri = getFullName() + Node::kSeparator + number;

    std::map<std::string, Json> options;
    for (const auto& member : body.object_items()) options[member.first] = member.second;
    if (!lattice->addRoute(name, type, address, options)) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to create route");
    }
    {
        std::lock_guard<std::mutex> lock(mRoutesMutex);
        mRoutes[handle] = RouteInfo{name, uri, portName, serial, type, address};
    }
    return Response(TEMPORARY_REDIRECT, {}, uri, {});
}

Response DevicesRoutes::get(const Header& header, const Json&) {
    const std::uint32_t handle = handleFromUri(header.mUri);
    std::lock_guard<std::mutex> lock(mRoutesMutex);
    // The map is ordered by handle, so the list comes in the order the numbers were given; without
    // routes it is an empty array.
    if (handle == 0) {
        Json::array all;
        all.reserve(mRoutes.size());
        for (const auto& route : mRoutes) all.push_back(getRouteJson(route.second));
        return Response(OK, Json(std::move(all)).dump(), {}, {});
    }
    const auto found = mRoutes.find(handle);
    if (found == mRoutes.end()) return Response::makeError(NOT_FOUND, kRouteNotFound);
    return Response(OK, getRouteJson(found->second).dump(), {}, {});
}

Response DevicesRoutes::del(const Header& header, const Json&) {
    const std::uint32_t handle = handleFromUri(header.mUri);
    // Held until the end, across removeRoute as well; the mutex is not recursive, so that call
    // must not come back into this node on the same thread.
    std::lock_guard<std::mutex> lock(mRoutesMutex);
    const auto found = mRoutes.find(handle);
    if (handle == 0 || found == mRoutes.end()) {
        return Response::makeError(NOT_FOUND, kRouteNotFound);
    }
    // A copy, because the erase destroys the entry that the middleware call still needs.
    const RouteInfo route = found->second;
    ROUTES_LOG(LOG_LEVEL_DEBUG, "DevicesRoutes::del: Remove route to %s",
               route.portName.empty() ? route.address.c_str() : route.portName.c_str());
    mRoutes.erase(found);
    // With the middleware object gone there is nothing left to remove there, and the deletion
    // still succeeds.
    if (const auto lattice = std::dynamic_pointer_cast<LT::Lattice>(mLattice.lock())) {
        lattice->removeRoute(route.name, route.type, route.address);
    }
    return Response(OK, {}, {}, {});
}

}  // namespace KDX
