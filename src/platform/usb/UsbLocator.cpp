/*
 * Maps a hidraw device node to the USB device behind it, giving its place on the bus or its
 * descriptive strings. Both lookups take the udev lock, resolve the node through one shared helper
 * and climb from it to a parent device. The lock is held until the last string has been copied
 * out, since the text belongs to the udev objects. The place is condensed into one number by a
 * static function that needs neither udev nor the lock and uses 0 to mean "no location".
 */
#include "platform/usb/UsbLocator.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/usb/UdevHandles.h"

namespace platform {

namespace {

// A decimal number of 1 to 3 digits up to 255.
bool parseSmall(const char* begin, const char* end, unsigned& out) {
    // At most three digits means the value stays below 1000 and cannot overflow before the range
    // check. `out` is left untouched on failure.
    if (begin == end || end - begin > 3) return false;
    unsigned value = 0;
    for (const char* c = begin; c != end; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + unsigned(*c - '0');
    }
    if (value > 255) return false;
    out = value;
    return true;
}

// Port numbers of a path "2.1.4"; false on anything else.
bool parsePorts(const std::string& path, std::vector<unsigned>& ports) {
    ports.clear();
    const char* c = path.c_str();
    const char* const end = c + path.size();
    for (;;) {
        const char* dot = static_cast<const char*>(std::memchr(c, '.', std::size_t(end - c)));
        const char* stop = dot != nullptr ? dot : end;
        unsigned port;
        // An empty piece fails here, which refuses an empty path, "2..1" and "2." alike. `ports`
        // may then hold the numbers read so far.
        if (!parseSmall(c, stop, port)) return false;
        ports.push_back(port);
        if (dot == nullptr) return true;
        c = dot + 1;
    }
}

// udev's record of a hidraw node; null when udev does not know it. The caller holds the udev
// lock.
UdevPtr<udev_device> hidrawNode(udev* context, const std::string& devNode) {
    // udev looks devices up by bare name, so "/dev/hidraw3" is cut down to "hidraw3" first.
    const std::size_t slash = devNode.rfind('/');
    const std::string name = slash == std::string::npos ? devNode : devNode.substr(slash + 1);
    if (name.compare(0, 6, "hidraw") != 0) return nullptr;
    UdevPtr<udev_device> node{
        udev_device_new_from_subsystem_sysname(context, "hidraw", name.c_str())};
    if (!node) return nullptr;
    // The name alone could meet another node of that name: the path must be udev's own.
    const char* known = udev_device_get_devnode(node.get());
    // An exact text comparison: a symbolic link to the node is refused too, because its path
    // differs from udev's.
    if (known == nullptr || devNode != known) return nullptr;
    return node;
}

}  // namespace

// The udev context that the lookups of one locator share; its deleter takes the udev lock by
// itself.
struct UsbLocator::Impl {
    UdevPtr<udev> context;
};

UsbLocator::UsbLocator() : mImpl(std::make_unique<Impl>()) {
    UdevGuard guard(udevMutex());
    mImpl->context.reset(udev_new());
    if (!mImpl->context) throw std::runtime_error("USB location: udev is not available");
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header merely
// declares.
UsbLocator::~UsbLocator() = default;

std::uint32_t UsbLocator::locationId(std::uint8_t busNumber, const std::string& portPath) {
    std::vector<unsigned> ports;
    if (busNumber == 0 || !parsePorts(portPath, ports)) return 0;
    // With more than six ports the loop is skipped, so the shift below stays between 20 and 0.
    bool fits = ports.size() <= 6;
    std::uint32_t id = std::uint32_t(busNumber) << 24;
    for (std::size_t i = 0; fits && i < ports.size(); ++i) {
        if (ports[i] > 15) fits = false;
        // Bus 2 with ports "1.4" gives 0x02000000, then 1 << 20 and 4 << 16, together 0x02140000.
        // A port above 15 spills into its neighbour's digit, but then `fits` is false and the
        // number is dropped.
        id |= std::uint32_t(ports[i]) << (20 - 4 * i);
    }
    if (fits) return id;
    // FNV-1a over bus and path: still one number per place, if no longer readable.
    std::uint32_t hash = 2166136261u;
    const auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 16777619u;
    };
    mix(busNumber);
    for (const char c : portPath) mix(static_cast<unsigned char>(c));
    // The set bit also keeps the hash from being 0, which callers read as failure.
    return hash | 0x80000000u;
}

// On false `out` is unchanged. True means that udev knows the node, even if all three strings are
// empty because it has neither a USB nor a HID parent.
bool UsbLocator::hidrawStrings(const std::string& devNode, HidrawStrings& out) {
    UdevGuard guard(udevMutex());
    const UdevPtr<udev_device> node = hidrawNode(mImpl->context.get(), devNode);
    if (!node) return false;
    // udev answers null for a missing attribute, and std::string must not be built from null.
    const auto text = [](const char* value) { return std::string(value ? value : ""); };
    // Both owned by node.
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(node.get(), "usb", "usb_device")) {
        out.manufacturer = text(udev_device_get_sysattr_value(usb, "manufacturer"));
        out.product = text(udev_device_get_sysattr_value(usb, "product"));
        out.serialNumber = text(udev_device_get_sysattr_value(usb, "serial"));
    } else if (udev_device* hid =
                   udev_device_get_parent_with_subsystem_devtype(node.get(), "hid", nullptr)) {
        // The HID parent supplies no manufacturer; clearing it removes what an earlier use of
        // `out` may have left.
        out.manufacturer.clear();
        out.product = text(udev_device_get_property_value(hid, "HID_NAME"));
        out.serialNumber = text(udev_device_get_property_value(hid, "HID_UNIQ"));
    } else {
        out = HidrawStrings();
    }
    return true;
}

// `out` is written after the last check, so a failed call leaves it as it was.
bool UsbLocator::locateHidraw(const std::string& devNode, UsbLocation& out) {
    UdevGuard guard(udevMutex());
    const UdevPtr<udev_device> node = hidrawNode(mImpl->context.get(), devNode);
    if (!node) return false;
    // Owned by node.
    udev_device* usb =
        udev_device_get_parent_with_subsystem_devtype(node.get(), "usb", "usb_device");
    if (usb == nullptr) return false;
    const char* bus = udev_device_get_sysattr_value(usb, "busnum");
    const char* ports = udev_device_get_sysattr_value(usb, "devpath");
    unsigned busNumber;
    // The bus number goes through the same parser as a port, so it is at most 255 and the
    // narrowing casts below lose nothing.
    if (bus == nullptr || ports == nullptr || !parseSmall(bus, bus + std::strlen(bus), busNumber)) {
        return false;
    }
    // 0 for a bus of 0 or a port path that does not parse.
    const std::uint32_t id = locationId(static_cast<std::uint8_t>(busNumber), ports);
    if (id == 0) return false;
    out.busNumber = static_cast<std::uint8_t>(busNumber);
    out.portPath = ports;
    out.locationId = id;
    return true;
}

}  // namespace platform
