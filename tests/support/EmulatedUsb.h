#pragma once

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/usb/UdevHandles.h"

namespace testsupport {

// USB serial lines and HID nodes emulated by umockdev: sysfs entries, device nodes (serial
// lines backed by pseudo-terminals) and udev events. Works only with umockdev's library
// preloaded (umockdev-wrapper); otherwise active() is false and the test skips. The testbed
// goes through libudev to add, announce and remove devices, from the test's thread while the
// code under test uses libudev from its own: those calls take the udev lock, as the USB
// layer's own do.
class EmulatedUsb {
public:
    struct Device {
        unsigned vendorId = 0;
        unsigned productId = 0;
        const char* serial = nullptr;  // null: no "serial" attribute
        const char* product = nullptr;
    };

    EmulatedUsb() : mTestbed(umockdev_testbed_new()) {}
    ~EmulatedUsb() { g_object_unref(mTestbed); }
    EmulatedUsb(const EmulatedUsb&) = delete;
    // Whether the emulation takes effect (the answer needs the testbed in place).
    bool active() const { return umockdev_in_mock_environment(); }
    EmulatedUsb& operator=(const EmulatedUsb&) = delete;

    // Adds a USB device with one CDC serial line /dev/<tty>; answers the line's sysfs path.
    // The line's node is a pseudo-terminal of the emulation, or the real node given (which
    // must lie under /dev), a serial line of some peer.
    std::string addUsbLine(const std::string& tty, const Device& device,
                           const std::string& realNode = "") {
        const std::string usb = "/devices/pci0000:00/usb1/1-" + std::to_string(++mCount);
        char ids[64];
        std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", device.vendorId,
                      device.productId);
        std::string text = "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + ids;
        if (device.serial != nullptr) text += std::string("A: serial=") + device.serial + "\n";
        if (device.product != nullptr) text += std::string("A: product=") + device.product + "\n";
        const std::string interface = usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1.0";
        text += "\nP: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
        return addLine(text, interface + "/tty/" + tty, tty, realNode);
    }

    // Adds a USB serial adapter whose line /dev/<tty> belongs to the usb-serial driver (the
    // adapter's port device between the interface and the tty), optionally below a Bluetooth
    // device; answers the line's sysfs path.
    std::string addUsbSerialAdapter(const std::string& tty, const Device& device,
                                    bool underBluetooth = false) {
        const std::string usb = "/devices/pci0000:00/usb1/1-" + std::to_string(++mCount);
        char ids[64];
        std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", device.vendorId,
                      device.productId);
        std::string text = "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + ids;
        if (device.product != nullptr) text += std::string("A: product=") + device.product + "\n";
        std::string parent = usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1.0";
        text += "\nP: " + parent + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
        if (underBluetooth) {
            parent += "/bluetooth/hci" + std::to_string(mCount);
            text += "\nP: " + parent + "\nE: SUBSYSTEM=bluetooth\n";
        }
        parent += "/" + tty;
        text += "\nP: " + parent + "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=usbserial_generic\n";
        return addLine(text, parent + "/tty/" + tty, tty, "");
    }

    // A HID interface of a USB device with its hidraw node /dev/<hidraw>, the device at the
    // given bus and ports ("2.1"); answers the node's sysfs path.
    struct HidDevice {
        unsigned vendorId = 0;
        unsigned productId = 0;
        unsigned bus = 1;
        const char* ports = "1";
        const char* serial = nullptr;
        const char* product = nullptr;
    };
    std::string addUsbHidraw(const std::string& hidraw, const HidDevice& device) {
        const std::string name = std::to_string(device.bus) + "-" + device.ports;
        const std::string usb = "/devices/pci0000:00/usb" + std::to_string(device.bus) + "/" + name;
        char ids[96];
        std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=0102\n",
                      device.vendorId, device.productId);
        std::string text = "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + ids +
                           "A: busnum=" + std::to_string(device.bus) +
                           "\nA: devpath=" + device.ports + "\n";
        if (device.serial != nullptr) text += std::string("A: serial=") + device.serial + "\n";
        if (device.product != nullptr) text += std::string("A: product=") + device.product + "\n";
        const std::string interface = usb + "/" + name + ":1.0";
        text += "\nP: " + interface +
                "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n";
        return addHidraw(text, interface, 3, device.vendorId, device.productId, device.serial,
                         device.product, hidraw);
    }

    // A hidraw node of a device on no USB (a keyboard on I2C, say).
    std::string addPlainHidraw(const std::string& hidraw) {
        return addHidraw("", "/devices/platform/i2c-0", 0x18, 0x1234, 0x5678, nullptr, "Pad",
                         hidraw);
    }

    // A serial line that is no USB device.
    std::string addPlainLine(const std::string& tty) {
        return addLine("", "/devices/platform/serial8250/tty/" + tty, tty, "");
    }

    // Unplugs: the line's removal event, then its device leaves sysfs. (Adding a device sends
    // its events by itself, removing it does not.)
    void unplug(const std::string& sysPath) {
        const platform::UdevGuard guard(platform::udevMutex());
        umockdev_testbed_uevent(mTestbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(mTestbed, sysPath.c_str());
    }

    // Line control requests (ioctl) on a node under /dev reach the node itself. The emulation
    // otherwise answers them for every such node, and refuses those of serial lines.
    void passLineControl(const std::string& node) {
        attachIoctl(node, G_CALLBACK(&EmulatedUsb::executeOnNode), "pass line control");
    }

    // Puts a plain file with the given bytes in place of a hidraw node: reads take the bytes,
    // writes append to them (nodeFile() has them). The node answers the report descriptor
    // requests with an empty descriptor, as opening a hidraw node asks for it.
    void plainHidrawNode(const std::string& hidraw, const std::string& bytes) {
        const std::string file = nodeFile(hidraw);
        std::remove(file.c_str());
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write " + file);
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write " + file);
        attachIoctl("/dev/" + hidraw, G_CALLBACK(&EmulatedUsb::answerDescriptor),
                    "answer hidraw requests");
    }

    // A node's entry in the emulated /dev, where a node can be made to appear.
    std::string nodeFile(const std::string& tty) const {
        char* root = umockdev_testbed_get_root_dir(mTestbed);
        std::string path = std::string(root) + "/dev/" + tty;
        g_free(root);
        return path;
    }

private:
    static gboolean executeOnNode(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
        int error = 0;
        const int result = umockdev_ioctl_client_execute(client, &error, nullptr);
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    void attachIoctl(const std::string& node, GCallback handle, const char* what) {
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", handle, nullptr);
        GError* error = nullptr;
        const bool attached =
            umockdev_testbed_attach_ioctl(mTestbed, node.c_str(), handler, &error);
        g_object_unref(handler);
        if (!attached) {
            std::string message = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error(std::string("umockdev refused to ") + what + ": " + message);
        }
    }

    static gboolean answerDescriptor(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        if (request == HIDIOCGRDESCSIZE) {
            int size = 0;
            umockdev_ioctl_data_update(umockdev_ioctl_client_get_arg(client), 0,
                                       reinterpret_cast<guint8*>(&size), sizeof size);
            umockdev_ioctl_client_complete(client, 0, 0);
        } else if (request == HIDIOCGRDESC) {
            umockdev_ioctl_client_complete(client, 0, 0);
        } else {
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
        }
        return TRUE;
    }

    std::string addLine(std::string text, const std::string& line, const std::string& tty,
                        const std::string& realNode) {
        if (!text.empty()) text += "\n";
        text += "P: " + line + "\n";
        text += realNode.empty() ? "N: " + tty + "\nE: DEVNAME=/dev/" + tty + "\n"
                                 : "E: DEVNAME=" + realNode + "\n";
        text += "E: SUBSYSTEM=tty\nA: dev=166:" + std::to_string(mMinor++) + "\n";
        addDevices(text);
        return "/sys" + line;
    }

    void addDevices(const std::string& text) {
        GError* error = nullptr;
        const platform::UdevGuard guard(platform::udevMutex());
        if (!umockdev_testbed_add_from_string(mTestbed, text.c_str(), &error)) {
            std::string message = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev refused the device: " + message);
        }
    }

    std::string addHidraw(std::string text, const std::string& parent, unsigned busType,
                          unsigned vendorId, unsigned productId, const char* serial,
                          const char* product, const std::string& hidraw) {
        char id[64];
        std::snprintf(id, sizeof id, "%04X:%04X:%04X.%04X", busType, vendorId, productId,
                      ++mHidCount);
        char hidId[64];
        std::snprintf(hidId, sizeof hidId, "%04X:%08X:%08X", busType, vendorId, productId);
        const std::string hid = parent + "/" + id;
        if (!text.empty()) text += "\n";
        text += "P: " + hid + "\nE: SUBSYSTEM=hid\nE: HID_ID=" + hidId +
                "\nE: HID_NAME=" + (product != nullptr ? product : "") +
                "\nE: HID_UNIQ=" + (serial != nullptr ? serial : "") + "\n";
        const std::string node = hid + "/hidraw/" + hidraw;
        text += "\nP: " + node + "\nN: " + hidraw + "\nE: DEVNAME=/dev/" + hidraw +
                "\nE: SUBSYSTEM=hidraw\nA: dev=247:" + std::to_string(mMinor++) + "\n";
        addDevices(text);
        return "/sys" + node;
    }

    UMockdevTestbed* mTestbed;
    int mHidCount = 0;
    int mCount = 0;
    int mMinor = 0;
};

}  // namespace testsupport
