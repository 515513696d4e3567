/*
 * Watches udev for ttys of USB devices with given ids and tells a listener when they come and go.
 * The constructor opens the udev monitor before start() lists what is already there, so a line
 * plugged in between shows up as a queued event. A matching line goes into a table keyed by its
 * sysfs path, either as reported or as waiting for its node to open. A single thread then polls
 * the monitor and a stop event, with a timeout set by the next due attempt. Listener calls come
 * from that thread, without the udev lock held by it.
 */
#include "platform/usb/UsbSerialWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/usb/UdevHandles.h"

namespace platform {

namespace {

// Sole owner of a file descriptor, with -1 for none; reset() closes the one held before taking the
// next.
class Fd {
public:
    Fd() = default;
    ~Fd() { reset(-1); }
    void reset(int fd) {
        if (mFd >= 0) ::close(mFd);
        mFd = fd;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }

private:
    int mFd = -1;
};

// Adds the text of errno, so it must be called right after the call that failed, before anything
// else can change errno.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("USB watch: ") + what + " (" + std::strerror(errno) + ")");
}

// Opens the node as a test and closes it again. O_NONBLOCK keeps the open from waiting for a
// carrier signal, and O_NOCTTY keeps the tty from becoming the controlling terminal of the
// process.
bool nodeOpens(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

struct UsbSerialWatcher::Impl {
    using Clock = std::chrono::steady_clock;

    // A line that matched: reported, or waiting for its node to open.
    struct Line {
        UsbSerialPort port;
        bool reported = false;
        // Attempts still to come; this and the next time matter while the line is unreported.
        int attemptsLeft = 0;
        Clock::time_point nextAttempt;
    };

    // `ids` and `retry` are set in the constructor and merely read later, so the thread needs no
    // lock for them.
    std::vector<UsbId> ids;
    OpenRetry retry;
    UdevPtr<udev> context;
    UdevPtr<udev_monitor> monitor;
    // Written once by the destructor to wake the thread out of poll.
    Fd stopEvent;
    // Borrowed: the listener must stay alive until the watcher has been destroyed.
    Listener* listener = nullptr;
    // Touched by start() before the thread runs and by the thread only.
    std::map<std::string, Line> lines;
    std::thread thread;

    // Fills `out` for a tty whose USB parent has one of the wanted ids and leaves it alone
    // otherwise. The caller holds the udev lock.
    bool describe(udev_device* tty, UsbSerialPort& out) const;
    // Reports the line at once when its node opens, else keeps it for the next attempts.
    // Answers whether it was reported.
    bool track(UsbSerialPort port);
    void handleEvent(udev_device* device);
    void retryDue();
    // Milliseconds until the earliest pending attempt, or -1 to let poll wait without limit when
    // no line is pending.
    int pollTimeoutMs() const;
    void run();
};

// Four digits at most, so the value fits 16 bits. "0a5C" runs through 0, 10, 165 and 2652, which
// is 0x0a5c. `out` is untouched on failure.
bool UsbSerialWatcher::parseId(const char* text, std::uint16_t& out) {
    if (text == nullptr) return false;
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > 4) return false;
    unsigned value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = unsigned(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = unsigned(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool UsbSerialWatcher::Impl::describe(udev_device* tty, UsbSerialPort& out) const {
    const char* devNode = udev_device_get_devnode(tty);
    const char* sysPath = udev_device_get_syspath(tty);
    if (devNode == nullptr || sysPath == nullptr) return false;
    // Owned by tty.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (usb == nullptr) return false;
    UsbSerialPort port;
    if (!parseId(udev_device_get_sysattr_value(usb, "idVendor"), port.vendorId) ||
        !parseId(udev_device_get_sysattr_value(usb, "idProduct"), port.productId)) {
        return false;
    }
    const bool wanted = std::any_of(ids.begin(), ids.end(), [&](const UsbId& id) {
        return id.vendorId == port.vendorId && id.productId == port.productId;
    });
    if (!wanted) return false;
    port.sysPath = sysPath;
    port.devNode = devNode;
    const char* serial = udev_device_get_sysattr_value(usb, "serial");
    // Keeps a missing serial apart from an empty one, since `serial` is empty in both cases.
    port.hasSerial = serial != nullptr;
    port.serial = serial != nullptr ? serial : "";
    const char* product = udev_device_get_sysattr_value(usb, "product");
    port.product = product != nullptr ? product : "";
    out = std::move(port);
    return true;
}

bool UsbSerialWatcher::Impl::track(UsbSerialPort port) {
    Line line;
    line.port = std::move(port);
    if (nodeOpens(line.port.devNode)) {
        line.reported = true;
    } else {
        // The open just tried counts as the first attempt: 50 attempts leave 49, and with an
        // attempt count of 1 the line is dropped at once.
        line.attemptsLeft = retry.attempts - 1;
        if (line.attemptsLeft <= 0) return false;
        line.nextAttempt = Clock::now() + retry.interval;
    }
    // Flag and key are copied out first, because `line` is moved into the table.
    const bool reported = line.reported;
    std::string key = line.port.sysPath;
    lines.emplace(std::move(key), std::move(line));
    return reported;
}

// Copies what it needs from the device under the lock, then opens nodes and calls the listener
// after releasing it, so a slow listener does not hold up other users of udev.
void UsbSerialWatcher::Impl::handleEvent(udev_device* device) {
    std::string action;
    std::string sysPath;
    UsbSerialPort port;
    bool described = false;
    {
        UdevGuard guard(udevMutex());
        const char* actionText = udev_device_get_action(device);
        const char* sysPathText = udev_device_get_syspath(device);
        if (actionText == nullptr || sysPathText == nullptr) return;
        action = actionText;
        sysPath = sysPathText;
        // Lines listed at start come again as events that were queued meanwhile.
        if (action == "add" && lines.count(sysPath) == 0) described = describe(device, port);
    }
    if (action == "add") {
        // track() takes its own copy, so `port` is still intact for the listener.
        if (described && track(port)) {
            listener->portAdded(port);
        }
    } else if (action == "remove") {
        const auto found = lines.find(sysPath);
        if (found == lines.end()) return;
        // Read before the erase, which destroys the line. A line that was still waiting goes
        // silently, as the listener was never told of it.
        const bool reported = found->second.reported;
        lines.erase(found);
        if (reported) listener->portRemoved(sysPath);
    }
}

// Tries the waiting lines that are due. With the defaults a node gets 49 more attempts at least
// 100 ms apart, so it is given up after about five seconds.
void UsbSerialWatcher::Impl::retryDue() {
    const auto now = Clock::now();
    for (auto it = lines.begin(); it != lines.end();) {
        Line& line = it->second;
        if (line.reported || line.nextAttempt > now) {
            ++it;
            continue;
        }
        if (nodeOpens(line.port.devNode)) {
            line.reported = true;
            listener->portAdded(line.port);
            ++it;
        } else if (--line.attemptsLeft <= 0) {
            // erase() returns the following element; incrementing the erased iterator would be
            // undefined.
            it = lines.erase(it);  // given up: its node never opened
        } else {
            line.nextAttempt = now + retry.interval;
            ++it;
        }
    }
}

int UsbSerialWatcher::Impl::pollTimeoutMs() const {
    bool waiting = false;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& entry : lines) {
        if (!entry.second.reported) {
            waiting = true;
            next = std::min(next, entry.second.nextAttempt);
        }
    }
    if (!waiting) return -1;
    // The cast cuts off fractions: 99.6 ms left becomes 99, and the added one makes it 100. Waits
    // are capped at a minute, after which the loop simply computes the rest anew.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // Rounded up by one so that the attempt is due when poll returns.
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60000));
}

void UsbSerialWatcher::Impl::run() {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor.get()), POLLIN, 0}, {stopEvent.get(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, pollTimeoutMs());
        // A signal is no reason to stop; the pass goes on to the retries. Other poll errors end
        // the thread.
        if (ready < 0 && errno != EINTR) return;
        // Looked at before the monitor, so pending events do not delay stopping.
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) return;
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            // Takes what is queued until the monitor has nothing more to give, locking for each
            // receive alone and not while the event is handled.
            for (;;) {
                UdevPtr<udev_device> device;
                {
                    UdevGuard guard(udevMutex());
                    device.reset(udev_monitor_receive_device(monitor.get()));
                }
                if (!device) break;
                handleEvent(device.get());
            }
        }
        retryDue();
    }
}

UsbSerialWatcher::UsbSerialWatcher(std::vector<UsbId> ids, OpenRetry retry)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->ids = std::move(ids);
    mImpl->retry = retry;
    UdevGuard guard(udevMutex());
    mImpl->context.reset(udev_new());
    if (!mImpl->context) fail("udev is not available");
    // "udev" selects events sent after udev has processed its rules, as opposed to the raw
    // "kernel" ones.
    mImpl->monitor.reset(udev_monitor_new_from_netlink(mImpl->context.get(), "udev"));
    if (!mImpl->monitor) fail("cannot create the udev monitor");
    if (udev_monitor_filter_add_match_subsystem_devtype(mImpl->monitor.get(), "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(mImpl->monitor.get()) < 0) {
        fail("cannot listen to udev events");
    }
    mImpl->stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (mImpl->stopEvent.get() < 0) fail("cannot create the stop event");
}

// Must not run on the watch thread, for instance from a listener call, because a thread cannot
// join itself. If start() was not called there is no thread to stop.
UsbSerialWatcher::~UsbSerialWatcher() {
    if (mImpl->thread.joinable()) {
        const std::uint64_t one = 1;
        // An eventfd write fails only on a full counter, which one write never reaches.
        if (::write(mImpl->stopEvent.get(), &one, sizeof one) < 0) {
        }
        mImpl->thread.join();
    }
}

// Lines returned here are not passed to portAdded(). If the scan fails the list is empty, but the
// watch still starts.
std::vector<UsbSerialPort> UsbSerialWatcher::start(Listener& listener) {
    mImpl->listener = &listener;
    std::vector<UsbSerialPort> present;
    UdevGuard guard(udevMutex());
    UdevPtr<udev_enumerate> enumerate{udev_enumerate_new(mImpl->context.get())};
    if (enumerate && udev_enumerate_add_match_subsystem(enumerate.get(), "tty") >= 0 &&
        udev_enumerate_scan_devices(enumerate.get()) >= 0) {
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
            UdevPtr<udev_device> tty{udev_device_new_from_syspath(mImpl->context.get(),
                                                                  udev_list_entry_get_name(entry))};
            UsbSerialPort port;
            if (tty && mImpl->describe(tty.get(), port) && mImpl->track(port)) {
                present.push_back(std::move(port));
            }
        }
    }
    // Started last, so the table filled above is handed over and not shared. From here on the
    // listener may be called, even before the caller has looked at the returned list.
    mImpl->thread = std::thread([impl = mImpl.get()] { impl->run(); });
    return present;
}

}  // namespace platform
