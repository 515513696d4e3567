#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/FakeNspDevice.h"

namespace modetest {

using boost::property_tree::ptree;

// A service tree from its XML text (one or more elements).
inline ptree service(const std::string& xml) {
    std::istringstream in("<root>" + xml + "</root>");
    ptree document;
    boost::property_tree::read_xml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    return document.get_child("root");
}

// Catalogue options from dotted paths, each an empty element ("custommodeconfig.intervaltimer").
inline std::string optionsXml(std::initializer_list<const char*> paths) {
    if (paths.size() == 0) return "";
    ptree options;
    for (const char* path : paths) options.put(path, "");
    ptree document;
    document.add_child("options", options);
    std::ostringstream xml;
    boost::property_tree::write_xml(xml, document);
    return xml.str();
}

inline std::unique_ptr<legacysupport::FakeNspDevice> device(
    const std::string& name, std::initializer_list<const char*> options, std::uint8_t major = 1,
    std::uint8_t minor = 0) {
    auto fake = std::make_unique<legacysupport::FakeNspDevice>(name, major, minor);
    fake->setOptionsXml(optionsXml(options));
    return fake;
}

// The option sets whose record layouts the reader knows, by model.
inline const std::initializer_list<const char*> kSkyCuffOptions = {"custommodeconfig.autostart",
                                                                   "custommodeconfig.autopause"};
inline const std::initializer_list<const char*> kWrenOptions = {"custommodeconfig.intervaltimer"};
inline const std::initializer_list<const char*> kFullOptions = {
    "custommodeconfig.custommodeid",  "custommodeconfig.usehrlimits",
    "custommodeconfig.intervaltimer", "custommodeconfig.autoscrolling",
    "custommodeconfig.displaymode",   "custommodeconfig.navigationselection"};

// The records of a node as "INDEX NAME=VALUE".
inline std::vector<std::string> records(const ptree& node) {
    std::vector<std::string> out;
    for (const auto& child : node)
        out.push_back(child.second.get<std::string>("INDEX") + " " +
                      child.second.get<std::string>("NAME") + "=" +
                      child.second.get<std::string>("VALUE"));
    return out;
}

// The value of the first record of that name, "-" when there is none.
inline std::string recordValue(const ptree& node, const std::string& name) {
    for (const auto& child : node)
        if (child.second.get<std::string>("NAME", "") == name)
            return child.second.get<std::string>("VALUE", "");
    return "-";
}

}  // namespace modetest
