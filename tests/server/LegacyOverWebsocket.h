#pragma once

// What the tests of legacy devices behind the assembled server share: the shipped
// configuration, catalogue rows on a network port, the simulated watch's identity and the
// network port host's retry interval.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "sim/legacy/SimNspDevice.h"

namespace KDX::test {

// The configuration the server ships with.
inline boost::filesystem::path shippedConfig() {
    return boost::filesystem::path(KDX_TEST_SOURCE_DIR) / ".." / ".." / "config";
}

// The shipped catalogue written to `to` with copies of its rows named in `wanted` (class,
// name) added, each moved onto a network port on loopback at `port` and then changed by `edit`.
// Fails unless each wanted row is there once (at least once, and every copy taken, when not
// `once`).
inline void writeNetworkCatalogue(
    const boost::filesystem::path& to, std::uint16_t port,
    const std::vector<std::pair<std::string, std::string>>& wanted,
    const std::function<void(boost::property_tree::ptree&)>& edit = nullptr, bool once = true) {
    using boost::property_tree::ptree;
    ptree document;
    boost::property_tree::read_xml((shippedConfig() / "Devices.xml").string(), document);
    std::vector<ptree> rows;
    for (const auto& entry : document.get_child("devices")) {
        const std::pair<std::string, std::string> row{
            entry.second.get<std::string>("<xmlattr>.type", ""),
            entry.second.get<std::string>("<xmlattr>.name", "")};
        if (entry.first == "device" && std::find(wanted.begin(), wanted.end(), row) != wanted.end())
            rows.push_back(entry.second);
    }
    if (once) {
        ASSERT_EQ(wanted.size(), rows.size());
    } else {
        ASSERT_GE(rows.size(), wanted.size());
    }
    for (ptree& row : rows) {
        ptree network;
        network.put("<xmlattr>.type", "NETWORK");
        network.put("match.type", "network");
        network.put("options.tcpaddress", "127.0.0.1");
        network.put("options.tcpport", std::to_string(port));
        row.put_child("port", network);
        if (edit) edit(row);
        document.get_child("devices").add_child("device", row);
    }
    boost::property_tree::write_xml(to.string(), document);
}

// The same for rows of one class `type` named in `names`.
inline void writeNetworkCatalogue(
    const boost::filesystem::path& to, std::uint16_t port, const std::string& type,
    const std::vector<std::string>& names,
    const std::function<void(boost::property_tree::ptree&)>& edit = nullptr, bool once = true) {
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const std::string& name : names) wanted.emplace_back(type, name);
    writeNetworkCatalogue(to, port, wanted, edit, once);
}

// A "Wren" watch with firmware 1.6.3 on hardware 71.0.0.
inline legacysim::SimIdentity wrenIdentity(const std::string& serial) {
    legacysim::SimIdentity identity;
    identity.name = "Wren";
    identity.serial = serial;
    identity.sw[0] = 1, identity.sw[1] = 6, identity.sw[2] = 3;
    identity.hw[0] = 71, identity.hw[1] = 0, identity.hw[2] = 0;
    return identity;
}

// The network port host of the running server retries a closed port after `interval`.
inline void shortenNetworkRetry(std::chrono::milliseconds interval) {
    if (auto host = std::dynamic_pointer_cast<Parley::NetworkPortHost>(
            Parley::PortManager::appInstance()->getPortHost(Parley::PORT_TYPE_NETWORK))) {
        host->setRetryInterval(interval);
    }
}

}  // namespace KDX::test
