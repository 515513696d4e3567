#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "legacy/device/nspdevice/NspEndDevice.h"

namespace legacysupport {

// The device that the custom-mode conversions ask for options, model, software version and
// class name: an NSP end device from a known identity record, without a host. Options come
// from a catalogue entry's <options> element, read as the device matcher reads the catalogue
// (whitespace kept); hasOption, getModel and getESWVersion are the real ones.
class FakeNspDevice : public NspEndDevice {
public:
    // `name` is what the device reports, the model when the catalogue gives none.
    explicit FakeNspDevice(const std::string& name, std::uint8_t major = 1, std::uint8_t minor = 0,
                           std::uint16_t patch = 0)
        : NspEndDevice(identity(name, major, minor, patch), nullptr) {}

    std::string getClassName() override { return mClassName; }
    std::string getDeviceFamily() override { return "test"; }

    void setClassName(const std::string& className) { mClassName = className; }

    // `xml` is one <options> element, as in a Devices.xml entry; "" leaves no options.
    void setOptionsXml(const std::string& xml) {
        boost::property_tree::ptree document;
        if (!xml.empty()) {
            std::istringstream in(xml);
            boost::property_tree::read_xml(in, document);
        }
        setOptions(document.get_child("options", boost::property_tree::ptree()));
    }

private:
    static NspExtendedDeviceInfo identity(const std::string& name, std::uint8_t major,
                                          std::uint8_t minor, std::uint16_t patch) {
        NspExtendedDeviceInfo info;
        std::memcpy(info.name, name.data(), std::min(name.size(), sizeof info.name));
        info.swVersion = NspVersion(major, minor, patch);
        return info;
    }

    std::string mClassName = "WrenDevice";
};

}  // namespace legacysupport
