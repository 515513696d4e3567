/*
 * Turns a device catalogue held as a property tree into port rules and device rules, and looks
 * ports and devices up in them. init() writes the configured USB vendor id into the tree,
 * registers port hosts, builds the rules and installs matchPort() as the port manager's callback.
 * matchPort() recognises a discovered port and hands out a rule describing it. getDevice()
 * compares an opened port's matched rule with the device entries, builds a protocol stack, host
 * and device for those that fit, and returns the first device confirmed. Lookups find nothing
 * before init() or after reset().
 */
#include "legacy/device/manager/DeviceMatcher.h"

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "core/common/StringConversions.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/manager/MatchDevice.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/base/MatchPort.h"
#include "legacy/parley/base/PortHost.h"
#include "legacy/parley/base/PortInfo.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/base/ProtocolFactory.h"
#include "legacy/parley/base/ProtocolHost.h"
#include "legacy/parley/usb/UsbDriverFactory.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>

using boost::property_tree::ptree;

namespace {

// The port element's tree, or null when the entry has none.
const ptree* portOf(const ptree& device) {
    // The optional refers to the child inside the given tree, so the returned pointer is valid
    // only as long as that tree is alive and unchanged.
    const auto port = device.get_child_optional("port");
    return port ? &*port : nullptr;
}

}  // namespace

// Accepts the setting only if the whole text is one unsigned number of at most 16 bits; anything
// else is logged and replaced by the default. "0x4b56" and "19286" give the same id, while
// "65536", "12ab" and an empty text fall back.
std::uint16_t DeviceMatcher::usbVendorId() {
    const boost::optional<std::string> text =
        Vellum::Settings::getSettings().get_optional<std::string>("usbVendorId");
    if (!text) return kDefaultUsbVendorId;
    // A prefix counts only with something after it: a bare "0x" has size 2, is read as decimal,
    // stops at the x and is rejected. Without the prefix the base is 10, so a leading zero does
    // not mean octal.
    const bool hex =
        text->size() > 2 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X');
    const char* digits = text->c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    const unsigned long value = std::strtoul(digits, &end, hex ? 16 : 10);
    // strtoul itself accepts a leading sign and reports no error for empty text, so both are
    // tested by hand. The check on *end rejects trailing characters.
    if (*digits == '\0' || *digits == '-' || *digits == '+' || *end != '\0' || errno != 0 ||
        value > 0xffff) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "DeviceMatcher: invalid usbVendorId '%s', using 0x%04x", text->c_str(),
                     kDefaultUsbVendorId);
        return kDefaultUsbVendorId;
    }
    return static_cast<std::uint16_t>(value);
}

// The order matters: the vendor id goes into mDevices first because the rules are built from that
// tree and would otherwise carry the catalogue's own value. A document without "devices" throws
// before mDevices is assigned, so the former tree stays.
void DeviceMatcher::init(const ptree& document) {
    mDevices = document.get_child("devices");
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceMatcher::init() called.");
    // The HID entries match the vendor id of the settings, compared as the port writes it; so
    // does any other entry that names a USB vendor id (a boot loader on a serial port).
    const std::string vendor = Util::HexToString(usbVendorId());
    for (auto& entry : mDevices) {
        if (entry.first != "device") continue;
        const auto port = entry.second.get_child_optional("port");
        if (!port) continue;
        // This optional holds a reference, so the put below changes mDevices itself. It replaces
        // an existing vid, and gives an HID entry that has none a new one; an entry without a
        // match element stays as it is.
        auto match = port->get_child_optional("match");
        if (!match) continue;
        if (port->get<std::string>("<xmlattr>.type", "") == "HID" || match->count("vid") != 0)
            match->put("vid", vendor);
    }
    addPortHosts();
    createDeviceMatches();
    for (const auto& rule : mPortMatches)
        if (rule->getPortType() == Parley::PORT_TYPE_USB_HID)
            Parley::UsbDriverFactory::appInstance()->addDriverMatch(rule);
    // The callback captures this object by pointer, so it must be withdrawn before the object goes
    // away; reset() does that by installing null.
    Parley::PortManager::appInstance()->setPortMatcher(
        [this](const Parley::PortInfo& port, std::shared_ptr<Parley::MatchPort>& rule) {
            return matchPort(port, rule);
        });
}

// Malformed XML throws from read_xml before any member has been touched.
void DeviceMatcher::init(std::istream& stream) {
    ptree document;
    boost::property_tree::read_xml(stream, document);
    init(document);
}

void DeviceMatcher::init(const std::string& path) {
    std::ifstream stream(path);
    if (!stream) throw std::runtime_error("cannot open " + path);
    init(stream);
}

// Works entry by entry, so one without a port or port type is logged and skipped while the rest
// still get their hosts. When several entries name the same type, each passes its options on in
// catalogue order, and one without options passes an empty tree.
void DeviceMatcher::addPortHosts() {
    Parley::PortManager* manager = Parley::PortManager::appInstance();
    for (const auto& entry : mDevices) {
        if (entry.first != "device") continue;
        const ptree* port = portOf(entry.second);
        if (!port) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DeviceMatcher::addPortHosts: error while parsing porthosts: %s",
                         "No such node (port)");
            continue;
        }
        const auto type = port->get_optional<std::string>("<xmlattr>.type");
        if (!type) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "DeviceMatcher::addPortHosts: Missing/invalid port type (%s)",
                         "No such node (<xmlattr>.type)");
            continue;
        }
        manager->addPortHost(*type);
        // The lookup may give null after addPortHost(), in which case the entry's options are not
        // applied.
        if (const std::shared_ptr<Parley::PortHost> host = manager->getPortHost(*type))
            host->setOptions(port->get_child("options", ptree()));
    }
}

// Adds one port rule, or returns false and adds none when the port element, its type attribute or
// its match is missing. A missing driver is no failure: the rule then carries the name
// "not_valid".
bool DeviceMatcher::createPortMatch(const ptree& device) {
    try {
        const ptree& port = device.get_child("port");
        const std::string type = port.get<std::string>("<xmlattr>.type");
        const std::string driver = port.get<std::string>("driver", "not_valid");
        const ptree& match = port.get_child("match");
        mPortMatches.push_back(std::make_shared<Parley::MatchPort>(
            Parley::PortManager::portHostNameToType(type), driver, match));
        return true;
    } catch (const boost::property_tree::ptree_error& e) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "DeviceMatcher::createPortMatch: Not fully configured port node: %s",
                     e.what());
        return false;
    }
}

// Each entry has its own try block, so a broken one costs only itself. The port rule is stored
// before the device type and host match are read, so mPortMatches and mDeviceMatches need not line
// up by index.
void DeviceMatcher::createDeviceMatches() {
    for (const auto& entry : mDevices) {
        if (entry.first != "device") continue;
        const ptree& device = entry.second;
        try {
            // Read ahead of createPortMatch(), so an entry without a name throws before it can
            // leave a port rule behind.
            const std::string name = device.get<std::string>("<xmlattr>.name");
            if (!createPortMatch(device)) {
                ____debugOut(
                    LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                    "DeviceMatcher::createDeviceMatches: Invalid port configuration -> not "
                    "creating device %s",
                    name.c_str());
                continue;
            }
            const std::string type = device.get<std::string>("<xmlattr>.type");
            const ptree& hostMatch = device.get_child("host.match");
            auto rule = std::make_shared<Parley::MatchDevice>(name, type, device, hostMatch);
            DeviceFactory::appInstance()->addDeviceMatch(name, type, rule);
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "DeviceMatcher: Added device %s",
                         name.c_str());
            mDeviceMatches.push_back(std::move(rule));
        } catch (const boost::property_tree::ptree_error& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DeviceMatcher::error while parsing devices: %s", e.what());
        }
    }
}

// The first hit ends the search, so catalogue order decides between overlapping rules. When
// nothing matches, rule is left untouched.
bool DeviceMatcher::matchPort(const Parley::PortInfo& port,
                              std::shared_ptr<Parley::MatchPort>& rule) const {
    for (const auto& candidate : mPortMatches) {
        if (!candidate->match(port)) continue;
        // The new rule takes type and driver name from the catalogue but its tree from the port.
        // getDevice() needs the port's actual properties there, since it tests them against the
        // port match of one entry after another.
        ptree own;
        port.createMatchTree(own);
        rule = std::make_shared<Parley::MatchPort>(candidate->getPortType(),
                                                   candidate->getDriverName(), own);
        return true;
    }
    return false;
}

std::shared_ptr<EndDevice> DeviceMatcher::getDevice(const std::shared_ptr<Parley::IPort>& port) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceMatcher::matchDevice() called.");
    // Without a matched rule there is nothing to compare the entries with, so such a port yields
    // no device.
    if (!port || !port->getMatchedPort()) return nullptr;
    const Parley::MatchPort& portRule = *port->getMatchedPort();

    DeviceInfoCache cache;
    for (const auto& rule : mDeviceMatches) {
        const ptree& entry = rule->getDevice();
        const auto entryMatch = entry.get_child_optional("port.match");
        try {
            if (!entryMatch || !portRule.match(*entryMatch)) continue;
        } catch (const std::exception&) {
            continue;
        }

        const std::string deviceClass = entry.get<std::string>("<xmlattr>.type", "");
        const std::string friendlyName = entry.get<std::string>("<xmlattr>.name", "");
        const std::string model = entry.get<std::string>("<xmlattr>.model", "");
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     " deviceClass: %s, deviceName: %s, deviceModel: %s", deviceClass.c_str(),
                     friendlyName.c_str(), model.c_str());

        // Consecutive entries of one class share one device query.
        if (cache.className.empty()) cache.className = deviceClass;
        if (cache.className != deviceClass) cache = DeviceInfoCache();

        if (const auto options = entry.get_child_optional("port.options")) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         " deviceBlock.get_child_optional(port.options)");
            // The options must be in place before configure() runs. A failed configure() is only
            // logged, and the candidate is still tried.
            port->getOptions() = *options;
            if (!port->configure())
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "Failed to configure port for device %s", friendlyName.c_str());
        }

        std::shared_ptr<Parley::ProtocolHost> host;
        std::unique_ptr<EndDevice> device;
        // The dropped candidate's host stops reading the port before the next one starts.
        auto dropCandidate = [&] {
            // Teardown runs against the order of construction: the device was created on the host,
            // and the host was initialised on the port with its protocols in place. The host is
            // null when the stack or the host could not be built, hence the check.
            device.reset();
            if (host) host->releasePort();
            port->deleteProtocols();
        };
        try {
            bool stackBuilt = true;
            // The stack grows upwards from the port, with lower as its current top. Protocols A
            // and B give port, A, B, each neighbouring pair linked in both directions. An empty
            // protocols element leaves the host directly on the port, whereas a missing one
            // rejects the entry.
            std::shared_ptr<Parley::ProtocolBase> lower = port;
            if (const auto protocols = entry.get_child_optional("protocols")) {
                for (const auto& protocol : *protocols) {
                    if (protocol.first != "protocol") continue;
                    const std::string type = protocol.second.get<std::string>("<xmlattr>.type", "");
                    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Creating protocol \"%s\"",
                                 type.c_str());
                    std::shared_ptr<Parley::ProtocolBase> layer =
                        Parley::ProtocolFactory::appInstance()->createProtocol(type);
                    if (!layer) {
                        // An unknown layer makes no stack the device could talk through.
                        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                                     "Could not create protocol '%s'", type.c_str());
                        stackBuilt = false;
                        break;
                    }
                    lower->setUpperLayer(layer);
                    layer->setLowerLayer(lower);
                    lower = layer;
                }
            } else {
                stackBuilt = false;
            }

            bool accepted = false;
            if (stackBuilt) {
                const std::string hostType = entry.get<std::string>("host.<xmlattr>.type", "");
                host = DeviceManager::createProtocolHost(hostType);
                if (!host) {
                    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                                 "Could not create protocolhost of type '%s'", hostType.c_str());
                } else {
                    // The protocol layers are already linked at this point, and the device is
                    // created only after the host knows its port.
                    host->initForPort(port);
                    device = DeviceFactory::appInstance()->create(deviceClass, host, cache);
                    if (!device)
                        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                                     "Could not instantiate deviceclass '%s'", deviceClass.c_str());
                }
            }
            if (device) {
                try {
                    device->configure();
                    // The device's own test comes first and runs only if canMatchDevice() allows
                    // it. If it is not available or says no, the catalogue's host match still gets
                    // its chance, so either one is enough.
                    accepted =
                        (device->canMatchDevice() && device->matchDevice()) || rule->match(*device);
                    if (accepted) {
                        device->setFriendlyName(friendlyName);
                        device->setModel(model);
                        device->setOptions(entry.get_child("options", ptree()));
                        // The only way out that skips dropCandidate(): the accepted device keeps
                        // its host and protocols, and ownership passes to the caller.
                        return std::shared_ptr<EndDevice>(std::move(device));
                    }
                } catch (const std::exception& e) {
                    // A standard exception while configuring or testing counts as no match: the
                    // candidate is dropped below and the next entry is tried. Other exceptions
                    // reach the outer handler, which cleans up and rethrows.
                    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                 "DeviceMatcher: caught exception while matching device %s: %s",
                                 friendlyName.c_str(), e.what());
                }
            }
        } catch (...) {
            // A failure outside the match test leaves the port bare for the caller.
            dropCandidate();
            throw;
        }
        dropCandidate();
    }
    return nullptr;
}

// Drops this object's references only; a rule that is also held elsewhere lives on through its
// shared pointer. Removing the callback keeps the port manager from asking a matcher that has been
// emptied.
void DeviceMatcher::reset() {
    mDevices.clear();
    mDeviceMatches.clear();
    mPortMatches.clear();
    Parley::PortManager::appInstance()->setPortMatcher(nullptr);
}
