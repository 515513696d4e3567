// The device catalogue (Devices.xml, shipped but open to hand edits and damage) as the matcher
// reads it: every entry's port rule and host rule built the way the matcher builds them, each
// port rule tried against every entry's port tree (as a discovered port's rule is tried against
// the catalogue), and each host rule against the trees of a few watches as they describe
// themselves. A malformed version in a rule may only end in the exception the matcher catches.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/device/manager/MatchDevice.h"
#include "legacy/parley/base/MatchPort.h"
#include "legacy/parley/ports/PortManager.h"

namespace {

using boost::property_tree::ptree;

ptree watch(const char* device, const char* sw, const char* hw) {
    ptree tree;
    tree.put("device", device);
    tree.put("swVersion", sw);
    tree.put("hwVersion", hw);
    tree.put("serial", "1234567890");
    return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    static const ptree watches[] = {watch("Linnet", "1.5.30", "2.0.0"),
                                    watch("SkyCuff", "0.9", "1.0.0"), watch("Moa", "2.4.1", "x")};
    ptree document;
    try {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        boost::property_tree::read_xml(in, document);
    } catch (const boost::property_tree::xml_parser_error&) {
        return 0;
    }
    const auto devices = document.get_child_optional("devices");
    if (!devices) return 0;

    std::vector<std::shared_ptr<Parley::MatchPort>> ports;
    std::vector<std::shared_ptr<Parley::MatchDevice>> hosts;
    std::vector<const ptree*> portTrees;
    for (const auto& entry : *devices) {
        if (entry.first != "device") continue;
        const ptree& device = entry.second;
        try {
            const ptree& port = device.get_child("port");
            const std::string type = port.get<std::string>("<xmlattr>.type");
            const std::string driver = port.get<std::string>("driver", "not_valid");
            const ptree& match = port.get_child("match");
            ports.push_back(std::make_shared<Parley::MatchPort>(
                Parley::PortManager::portHostNameToType(type), driver, match));
            portTrees.push_back(&match);
            const std::string name = device.get<std::string>("<xmlattr>.name");
            const std::string kind = device.get<std::string>("<xmlattr>.type");
            hosts.push_back(std::make_shared<Parley::MatchDevice>(name, kind, device,
                                                                  device.get_child("host.match")));
        } catch (const boost::property_tree::ptree_error&) {
            // an entry that is not fully configured is left out, as the matcher does
        }
        if (ports.size() >= 16) break;
    }
    for (const auto& rule : ports) {
        for (const ptree* tree : portTrees) {
            try {
                rule->match(*tree);
            } catch (const std::exception&) {
            }
        }
    }
    for (const auto& rule : hosts) {
        for (const ptree& tree : watches) {
            try {
                rule->match(tree);
            } catch (const std::exception&) {
            }
        }
    }
    return 0;
}
