/*
 * Lists the device nodes of USB serial adapters by scanning udev's tty devices and filtering them
 * by their parents, all under the udev lock.
 */
#include "platform/usb/UsbSerialAdapters.h"

#include <cstring>

#include "platform/usb/UdevHandles.h"

namespace platform {

namespace {

// Starts at the device itself and climbs to the root. Parents belong to their child, so none of
// them is released here.
bool underBluetooth(udev_device* device) {
    for (udev_device* up = device; up != nullptr; up = udev_device_get_parent(up)) {
        const char* subsystem = udev_device_get_subsystem(up);
        if (subsystem != nullptr && std::strcmp(subsystem, "bluetooth") == 0) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> UsbSerialAdapters::list() {
    std::vector<std::string> nodes;
    // Declared ahead of the handles, so it is released after them.
    UdevGuard guard(udevMutex());
    UdevPtr<udev> context{udev_new()};
    if (!context) return nodes;
    UdevPtr<udev_enumerate> enumerate{udev_enumerate_new(context.get())};
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return nodes;
    }
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevPtr<udev_device> tty{
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry))};
        // A device can vanish between the scan and this lookup; it is skipped and the rest are
        // still listed.
        if (!tty) continue;
        const char* node = udev_device_get_devnode(tty.get());
        // Parents are owned by tty.
        if (node == nullptr ||
            udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb-serial", nullptr) ==
                nullptr ||
            udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device") ==
                nullptr ||
            underBluetooth(tty.get())) {
            continue;
        }
        // Copies the text, which belongs to `tty` and goes away with it at the end of this pass.
        nodes.emplace_back(node);
    }
    return nodes;
}

}  // namespace platform
