/*
 * Keeps a map of TCP connections keyed by "address:port" and offers those that are up as ports.
 * setOptions or connect starts a connection; repeated calls to getAvailablePorts then complete it,
 * notice dead peers, restart named endpoints and list the live ones. createPort wraps the mapped
 * socket in a NetworkPort, so map and port share one socket and a close by either affects both.
 * One mutex guards the maps, and connectLocked and handleConnect expect it to be held already.
 */
#include "legacy/parley/ports/NetworkPortHost.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/ports/NetworkPort.h"
#include "legacy/parley/ports/NetworkPortInfo.h"
#include "platform/net/TcpSocket.h"

#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <vector>

namespace Parley {

NetworkPortHost::NetworkPortHost(std::chrono::milliseconds retryInterval)
    : PortHost(PORT_TYPE_NETWORK), mRetryInterval(retryInterval) {}

// Ports may outlive the host and still share these sockets. Each socket is therefore closed
// explicitly; dropping the map's reference alone would leave it open in such a port.
NetworkPortHost::~NetworkPortHost() {
    std::lock_guard<std::mutex> guard(mConnectionsLock);
    for (auto& entry : mConnections) {
        entry.second.connected = false;
        if (entry.second.socket) entry.second.socket->close();
        entry.second.socket.reset();
    }
}

std::string NetworkPortHost::combineAddr(const std::string& address, const std::string& port) {
    return address + ":" + port;
}

std::string NetworkPortHost::combineAddr(const std::string& address, std::uint16_t port) {
    return combineAddr(address, std::to_string(port));
}

// Takes effect at the next discovery pass, which compares the interval with the time since each
// endpoint's last attempt.
void NetworkPortHost::setRetryInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> guard(mConnectionsLock);
    mRetryInterval = interval;
}

void NetworkPortHost::setOptions(const boost::property_tree::ptree& options) {
    const std::string address = options.get<std::string>("tcpaddress", "127.0.0.1");
    const std::string port = options.get<std::string>("tcpport", "7074");
    const std::string key = combineAddr(address, port);
    std::lock_guard<std::mutex> guard(mConnectionsLock);
    // The endpoint is recorded before the connect is tried, so later passes can retry it even if
    // this attempt fails. Naming it twice keeps the first record and its last attempt time.
    if (mNamed.count(key) == 0) mNamed[key] = {address, port, {}};
    // An entry that exists but is down is left to the retry step in getAvailablePorts.
    if (mConnections.count(key) == 0) connectLocked(address, port);
}

// Unlike setOptions, this starts afresh even if the endpoint already has a connection. It does not
// add the endpoint to mNamed, so a lost connection is retried only if setOptions named it too.
void NetworkPortHost::connect(const std::string& address, const std::string& port) {
    std::lock_guard<std::mutex> guard(mConnectionsLock);
    connectLocked(address, port);
}

void NetworkPortHost::connectLocked(const std::string& address, const std::string& port) {
    const std::string key = combineAddr(address, port);
    const auto named = mNamed.find(key);
    // Stamped before the attempt, so that a failed resolve, which returns early and may leave no
    // map entry, also waits out the retry interval.
    if (named != mNamed.end()) named->second.lastAttempt = std::chrono::steady_clock::now();
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NetworkPortHost::asyncConnect: Resolving %s",
                 key.c_str());
    try {
        std::vector<platform::TcpEndpoint> endpoints;
        std::string error;
        if (!platform::resolveTcp4(address, port, endpoints, error)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "NetworkPortHost::asyncConnect: Resolve failed with %s", error.c_str());
            return;
        }
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "NetworkPortHost::asyncConnect: Connecting %s", key.c_str());
        std::shared_ptr<platform::TcpSocket> socket =
            platform::TcpSocket::startConnect(std::move(endpoints), error);
        SocketData& entry = mConnections[key];
        // A port may still share the socket being replaced, so it is closed rather than just
        // released.
        if (entry.socket && entry.socket != socket) entry.socket->close();
        entry.connected = false;
        entry.socket = socket;
        // A null socket means the connect could not start, so the failure is handled at once.
        // Otherwise connected stays false until pollConnect reports the outcome in a later
        // getAvailablePorts call.
        if (!socket) handleConnect(key, entry, false, error);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NetworkPortHost::asyncConnect: (%s) Failed: %s", key.c_str(), e.what());
    }
}

void NetworkPortHost::handleConnect(const std::string& key, SocketData& entry, bool ok,
                                    const std::string& error) {
    if (!ok) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NetworkPortHost::HandleConnect: Connection failed (%s) to %s", error.c_str(),
                     key.c_str());
        entry.connected = false;
        // The closed socket stays in the entry. Together with the cleared flag it marks the
        // endpoint as down for the retry step.
        if (entry.socket) entry.socket->close();
        return;
    }
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "NetworkPortHost::HandleConnect: Connected %s", key.c_str());
    entry.connected = true;
}

// Works in three steps: refresh the state of each connection, restart named endpoints that are
// down and due, then list what is up. A connect started in the second step is not listed until a
// later pass has polled it.
void NetworkPortHost::getAvailablePorts(PortInfoArray& ports) {
    std::lock_guard<std::mutex> guard(mConnectionsLock);
    for (auto& connection : mConnections) {
        SocketData& entry = connection.second;
        if (!entry.socket || !entry.socket->isOpen()) {
            entry.connected = false;
            continue;
        }
        std::string error;
        // A connect that completes here is listed in this same pass, because the listing comes
        // last.
        if (!entry.connected) {
            switch (entry.socket->pollConnect(error)) {
                case platform::TcpSocket::ConnectState::Pending:
                    break;
                case platform::TcpSocket::ConnectState::Connected:
                    handleConnect(connection.first, entry, true, error);
                    break;
                case platform::TcpSocket::ConnectState::Failed:
                    handleConnect(connection.first, entry, false, error);
                    break;
            }
            continue;
        }
        // A peer that has gone is no longer listed, so the pass reports its port lost.
        std::size_t count = 0;
        const platform::TcpSocket::Peek peek = entry.socket->peek(count, error);
        if (peek == platform::TcpSocket::Peek::Closed ||
            peek == platform::TcpSocket::Peek::Failed) {
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NetworkPortHost: %s closed (%s)",
                         connection.first.c_str(), error.c_str());
            entry.connected = false;
            entry.socket->close();
            // Tried again on a later pass, not while this one reports the port lost.
            const auto named = mNamed.find(connection.first);
            if (named != mNamed.end()) named->second.lastAttempt = std::chrono::steady_clock::now();
        }
    }

    const auto now = std::chrono::steady_clock::now();
    for (auto& named : mNamed) {
        const auto entry = mConnections.find(named.first);
        // A pending connect whose socket is open does not count as down, so it is not restarted
        // while still under way.
        const bool down = entry == mConnections.end() ||
                          (!entry->second.connected &&
                           (!entry->second.socket || !entry->second.socket->isOpen()));
        // With the default 3000 ms, an endpoint last tried at time 0 is skipped by a pass at 2900
        // ms and retried by one at 3000 ms or later. connectLocked may add to mConnections but not
        // to mNamed, so this loop's iterator stays valid.
        if (down && now - named.second.lastAttempt >= mRetryInterval)
            connectLocked(named.second.address, named.second.port);
    }

    for (const auto& connection : mConnections) {
        const SocketData& entry = connection.second;
        if (!entry.connected || !entry.socket || !entry.socket->isOpen()) continue;
        const std::string& key = connection.first;
        const std::size_t colon = key.find(':');
        // Only a key with exactly one colon splits clearly into address and port; others are not
        // listed.
        if (colon == std::string::npos || key.find(':', colon + 1) != std::string::npos) continue;
        const std::string portText = key.substr(colon + 1);
        char* end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so an old value would
        // make a good port look bad.
        errno = 0;
        const unsigned long port = std::strtoul(portText.c_str(), &end, 10);
        // The whole text must be a number: "7074" passes, while "7074x" stops at the x and is
        // skipped.
        if (portText.empty() || *end != '\0' || errno != 0) continue;
        ports.push_back(
            std::make_shared<NetworkPortInfo>(false, key.substr(0, colon), static_cast<int>(port)));
    }
}

std::shared_ptr<IPort> NetworkPortHost::createPort(const PortInfo* info) {
    const auto* network = dynamic_cast<const NetworkPortInfo*>(info);
    if (!network) return nullptr;
    const std::string key = combineAddr(network->mAddress, network->mPort);
    std::lock_guard<std::mutex> guard(mConnectionsLock);
    // An unknown endpoint gets an empty entry here. Its port then holds a null socket, and open
    // returns false.
    const SocketData& entry = mConnections[key];
    return std::make_shared<NetworkPort>(network, entry.socket);
}

// The map entry stays behind with its closed socket, so the endpoint is no longer listed and, if
// named, is connected again once the retry interval allows.
void NetworkPortHost::deletePort(std::shared_ptr<IPort> port) {
    if (port) port->close();
}

}  // namespace Parley
