#include "platform/hid/HidapiTransport.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/usb/UdevHandles.h"
#include "platform/usb/UsbLocator.h"

namespace platform {

namespace {

// hidapi keeps its last error in one process-wide string, which enumeration, opening and
// closing all rewrite: those calls run one at a time.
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

// Writers wait at most this long for a read in progress.
constexpr int kReadSliceMs = 1;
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

// One open device. hidapi keeps a per-device error string that reads, writes and string
// queries all rewrite, so they never overlap: a read holds the device for slices of at most
// kReadSliceMs and lets a waiting writer in between them.
class HidapiDevice : public HidDevice {
public:
    explicit HidapiDevice(hid_device* device) : mDevice(device) {}

    ~HidapiDevice() override {
        const LibraryLock lock;
        hid_close(mDevice);
    }

    int read(std::uint8_t* data, std::size_t length, int timeoutMs) override {
        if (data == nullptr) return -1;
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            std::unique_lock<std::mutex> lock(mMutex);
            mTurn.wait(lock, [this] { return mOthersWaiting.load() == 0; });
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            const int slice = static_cast<int>(std::clamp<long long>(left, 0, kReadSliceMs));
            const int result = hid_read_timeout(mDevice, data, length, slice);
            if (result != 0) return result < 0 ? -1 : result;
            if (left <= kReadSliceMs) return 0;
        }
    }

    int write(const std::uint8_t* data, std::size_t length) override {
        if (data == nullptr || length == 0) return -1;
        return exclusive([&] {
            const int result = hid_write(mDevice, data, length);
            return result < 0 ? -1 : result;
        });
    }

    bool manufacturer(std::string& out) override { return text(out, &hid_get_manufacturer_string); }
    bool product(std::string& out) override { return text(out, &hid_get_product_string); }
    bool serialNumber(std::string& out) override {
        return text(out, &hid_get_serial_number_string);
    }

private:
    template <typename F>
    int exclusive(F f) {
        ++mOthersWaiting;
        std::unique_lock<std::mutex> lock(mMutex);
        const auto result = f();
        --mOthersWaiting;
        lock.unlock();
        mTurn.notify_all();
        return result;
    }

    bool text(std::string& out, int (*get)(hid_device*, wchar_t*, std::size_t)) {
        wchar_t buffer[kMaxStringChars + 1] = {};
        // The strings may come from a fresh look-up of the device, which can set the
        // process-wide error as well.
        const bool ok = exclusive([&] {
                            const LibraryLock library;
                            return get(mDevice, buffer, kMaxStringChars + 1) == 0 ? 1 : 0;
                        }) != 0;
        if (!ok) return false;
        buffer[kMaxStringChars] = L'\0';
        out = toUtf8(buffer);
        return true;
    }

    hid_device* const mDevice;
    std::mutex mMutex;
    std::condition_variable mTurn;       // no writer or string query is waiting any more
    std::atomic<int> mOthersWaiting{0};  // decremented under mMutex only
};

}  // namespace

struct HidapiTransport::Impl {
    std::unique_ptr<UsbLocator> locator;  // null when udev is not available
};

HidapiTransport::HidapiTransport() : mImpl(std::make_unique<Impl>()) {
    {
        const LibraryLock lock;
        if (hid_init() != 0) throw std::runtime_error("HID: the HID library did not start");
    }
    try {
        mImpl->locator = std::make_unique<UsbLocator>();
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
    const LibraryLock lock;
    hid_device* const device = hid_open_path(path.c_str());
    if (device == nullptr) return nullptr;
    return std::make_unique<HidapiDevice>(device);
}

}  // namespace platform
