#include "platform/hid/HidapiTransport.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/usb/UdevHandles.h"
#include "platform/usb/UsbLocator.h"

namespace platform {

namespace {

// hidapi keeps its last error in one process-wide string, which its enumeration rewrites:
// those calls run one at a time.
std::mutex& libraryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Held across every hidapi call but reads and writes. Enumeration, opening and the string
// queries go through libudev, whose process-wide state the USB layer's discovery uses from
// its own threads under the udev lock: hidapi takes it too, after its own.
class LibraryLock {
public:
    LibraryLock() : mLibrary(libraryMutex()), mUdev(udevMutex()) {}

private:
    std::lock_guard<std::mutex> mLibrary;
    UdevGuard mUdev;
};

constexpr std::size_t kMaxStringChars = 255;

void appendUtf8(std::string& out, std::uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string toUtf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (std::size_t i = 0; i < kMaxStringChars && text[i] != L'\0'; ++i) {
        appendUtf8(out, static_cast<std::uint32_t>(text[i]));
    }
    return out;
}

// One open hidraw node, read and written through a descriptor of its own rather than through
// hidapi: hidapi keeps a per-device error string that its reads, writes and string queries all
// rewrite, so they could never overlap, and a read could not wait for input without holding
// the writers off. Here the reader waits in poll() on the node and on an event descriptor that
// wake() signals; writes go straight to the node, and the strings come from udev.
class HidrawDevice : public HidDevice {
public:
    HidrawDevice(std::string path, int node, int wakeup, std::shared_ptr<UsbLocator> locator)
        : mPath(std::move(path)), mNode(node), mWakeup(wakeup), mLocator(std::move(locator)) {}

    ~HidrawDevice() override {
        ::close(mNode);
        ::close(mWakeup);
    }

    int read(std::uint8_t* data, std::size_t length, int timeoutMs) override {
        if (data == nullptr) return -1;
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            int wait = -1;
            if (timeoutMs >= 0) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                wait = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
            }
            pollfd waits[2] = {{mNode, POLLIN, 0}, {mWakeup, POLLIN, 0}};
            const int ready = ::poll(waits, 2, wait);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (ready == 0) return 0;
            if (waits[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t taken = ::read(mWakeup, &count, sizeof count);
                return 0;
            }
            // An unplugged node reports a hang-up or an error.
            if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
            const ssize_t got = ::read(mNode, data, length);
            if (got >= 0) return static_cast<int>(got);
            if (errno != EAGAIN && errno != EINTR) return -1;
        }
    }

    void wake() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(mWakeup, &one, sizeof one);
    }

    int write(const std::uint8_t* data, std::size_t length) override {
        if (data == nullptr || length == 0) return -1;
        for (;;) {
            const ssize_t put = ::write(mNode, data, length);
            if (put >= 0) return static_cast<int>(put);
            if (errno != EINTR) return -1;
        }
    }

    bool manufacturer(std::string& out) override { return text(out, &HidrawStrings::manufacturer); }
    bool product(std::string& out) override { return text(out, &HidrawStrings::product); }
    bool serialNumber(std::string& out) override { return text(out, &HidrawStrings::serialNumber); }

private:
    bool text(std::string& out, std::string HidrawStrings::*field) {
        HidrawStrings strings;
        if (!mLocator || !mLocator->hidrawStrings(mPath, strings)) return false;
        out = strings.*field;
        return true;
    }

    const std::string mPath;
    const int mNode;
    const int mWakeup;  // an eventfd counter: readable while a wake-up waits to be taken
    const std::shared_ptr<UsbLocator> mLocator;
};

}  // namespace

struct HidapiTransport::Impl {
    std::shared_ptr<UsbLocator> locator;  // null when udev is not available
};

HidapiTransport::HidapiTransport() : mImpl(std::make_unique<Impl>()) {
    {
        const LibraryLock lock;
        if (hid_init() != 0) throw std::runtime_error("HID: the HID library did not start");
    }
    try {
        mImpl->locator = std::make_shared<UsbLocator>();
    } catch (const std::exception&) {
        // Devices are still listed, only without their place on the bus.
    }
}

HidapiTransport::~HidapiTransport() = default;

std::vector<HidDeviceInfo> HidapiTransport::enumerate() {
    std::vector<HidDeviceInfo> list;
    const LibraryLock lock;
    hid_device_info* const all = hid_enumerate(0, 0);
    std::set<std::string> seen;
    for (const hid_device_info* d = all; d != nullptr; d = d->next) {
        // A device with several top-level collections comes once per collection, all with
        // one path: the first stands for the interface.
        if (d->path == nullptr || !seen.insert(d->path).second) continue;
        HidDeviceInfo info;
        info.path = d->path;
        info.vendorId = d->vendor_id;
        info.productId = d->product_id;
        info.serialNumber = toUtf8(d->serial_number);
        info.manufacturer = toUtf8(d->manufacturer_string);
        info.product = toUtf8(d->product_string);
        info.releaseNumber = d->release_number;
        info.usagePage = d->usage_page;
        info.usage = d->usage;
        info.interfaceNumber = d->interface_number;
        UsbLocation location;
        if (d->bus_type == HID_API_BUS_USB && mImpl->locator &&
            mImpl->locator->locateHidraw(info.path, location)) {
            info.busNumber = location.busNumber;
            info.portPath = location.portPath;
            info.locationId = location.locationId;
        }
        list.push_back(std::move(info));
    }
    hid_free_enumeration(all);
    return list;
}

std::unique_ptr<HidDevice> HidapiTransport::open(const std::string& path) {
    const int node = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (node < 0) return nullptr;
    const int wakeup = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeup < 0) {
        ::close(node);
        return nullptr;
    }
    return std::make_unique<HidrawDevice>(path, node, wakeup, mImpl->locator);
}

}  // namespace platform
