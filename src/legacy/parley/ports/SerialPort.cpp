/*
 * Runs a serial line as a port. open takes the line with default settings and starts the read
 * thread, configure then applies the options to the open line, write sends on the caller's thread,
 * and read empties the queue that the read thread fills. mReceiveLock guards the queue,
 * mSettingsLock the applied settings, and mStopLock pairs with mStopped to wake the thread at
 * close. The read thread uses mLine without a lock, so the line must be there before it starts and
 * may go only after it is joined.
 */
#include "legacy/parley/ports/SerialPort.h"

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/parley/ports/SerialPortInfo.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace Parley {

namespace {

using platform::SerialLine;

// A number option: the default when it is absent, not a number or too large for its type.
template <typename T>
T numberOption(const boost::property_tree::ptree& options, const char* key, T fallback) {
    const auto text = options.get_optional<std::string>(key);
    if (!text) return fallback;
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(*text, &used);
        // stoull alone is too lenient: it stops at the first non-digit and wraps a negative number
        // into a huge one. So "9600x" fails the length test, "-1" the sign test and "256" for a
        // uint8_t the range test; each gives the default.
        if (used != text->size() || (*text)[0] == '-' || value > std::numeric_limits<T>::max())
            return fallback;
        return static_cast<T>(value);
    } catch (const std::exception&) {
        return fallback;
    }
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

SerialPort::SerialPort(const SerialPortInfo* info, Timing timing)
    : PortBase(info),
      mDevicePath(info ? info->mDevicePath : std::string()),
      mDescription(info ? info->mDescription : std::string()),
      mTiming(std::move(timing)) {
    mSettings.baudRate = 115200;
    mSettings.readTimeout = mTiming.readTimeout;
}

SerialPort::~SerialPort() {
    close();
    mLine.reset();
}

// write refuses to send while the line reports a rate outside this table, so a line running at
// 460800 can be read but not written.
bool SerialPort::isStandardRate(std::uint32_t rate) {
    static const std::uint32_t kRates[] = {0,    50,    75,    110,   134,   150,    200,
                                           300,  600,   1200,  1800,  2400,  4800,   7200,
                                           9600, 14400, 19200, 38400, 57600, 115200, 230400};
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

bool SerialPort::open() {
    SerialLine::Settings defaults;
    defaults.baudRate = 115200;
    defaults.readTimeout = mTiming.readTimeout;
    std::error_code error;
    mLine = SerialLine::open(mDevicePath, defaults, &error);
    if (!mLine) {
        // EIO stands in when the failure carries no code; a zero here would make isAlive report a
        // line that never opened as alive.
        mLastError = error.value() != 0 ? error.value() : EIO;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "SerialPort: cannot open %s: %s",
                     mDevicePath.c_str(), error.message().c_str());
        return false;
    }
    mLastError = 0;
    // Set before the thread starts, because readThread leaves its loop as soon as it finds the
    // flag false. A port that is already open must be closed first: assigning to a joinable
    // std::thread ends the program.
    mRunning = true;
    mReadThread = std::thread(&SerialPort::readThreadCB, this);
    return true;
}

// Unknown values are logged and replaced: stop bits become 1, parity none, flow control hardware,
// while the duplex mode keeps its earlier value. A data bits number outside 5 to 8 fails the whole
// call instead, though text that is no number counts as 8.
bool SerialPort::configure() {
    try {
        const boost::property_tree::ptree& options = getOptions();
        const std::uint8_t stopBits = numberOption<std::uint8_t>(options, "stopbits", 1);
        const std::uint32_t baudRate = numberOption<std::uint32_t>(options, "baudrate", 115200);
        const std::string parity = lowerCase(options.get<std::string>("parity", "n"));
        const std::string flow = lowerCase(options.get<std::string>("flow", "none"));
        const std::uint8_t bits = numberOption<std::uint8_t>(options, "bits", 8);
        const std::string duplex = options.get<std::string>("duplex", "duplex");

        // Compared without lowering the case, unlike parity and flow, so "acw" is not recognised.
        if (duplex == "duplex") {
            mDuplexMode = DUPLEX;
        } else if (duplex == "ACW") {
            mDuplexMode = ACW;
        } else if (duplex == "ACW2") {
            mDuplexMode = ACW2;
        } else {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "SerialPort: invalid duplexmode'%s'",
                         duplex.c_str());
        }

        SerialLine::Settings settings;
        settings.baudRate = baudRate;
        settings.readTimeout = mTiming.readTimeout;
        settings.dataBits = bits;
        if (stopBits == 2) {
            settings.stopBits = SerialLine::StopBits::Two;
        } else {
            if (stopBits != 1)
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "SerialPort: invalid stopbits value %d", static_cast<int>(stopBits));
            settings.stopBits = SerialLine::StopBits::One;
        }
        if (parity == "even" || parity == "e") {
            settings.parity = SerialLine::Parity::Even;
        } else if (parity == "odd" || parity == "o") {
            settings.parity = SerialLine::Parity::Odd;
        } else {
            if (parity != "none" && parity != "n")
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "SerialPort: invalid parity type '%s'", parity.c_str());
            settings.parity = SerialLine::Parity::None;
        }
        if (flow == "none") {
            settings.flowControl = SerialLine::FlowControl::None;
        } else if (flow == "sw" || flow == "xon") {
            settings.flowControl = SerialLine::FlowControl::Software;
        } else {
            if (flow != "hw" && flow != "cts")
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "SerialPort: invalid flow control '%s'", flow.c_str());
            settings.flowControl = SerialLine::FlowControl::Hardware;
        }
        if (bits < 5 || bits > 8) throw std::invalid_argument("invalid character_size value");
        if (!mLine) throw std::runtime_error("the line is not open");
        std::error_code error;
        if (!mLine->configure(settings, &error)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "SerialPort::configure failed: baudrate = %d", static_cast<int>(baudRate));
            return false;
        }
        // Stored only once the line has accepted them, so after a failed call getLineSettings
        // still returns the earlier values.
        std::lock_guard<std::mutex> guard(mSettingsLock);
        mSettings = settings;
        return true;
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Failed to configure serialport");
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "SerialPort: %s", e.what());
        return false;
    }
}

platform::SerialLine::Settings SerialPort::getLineSettings() const {
    std::lock_guard<std::mutex> guard(mSettingsLock);
    return mSettings;
}

void SerialPort::close() {
    {
        // Without the lock the read thread could test the flag, miss the notification before it
        // begins to wait, and hold up the join for the whole error pause.
        std::lock_guard<std::mutex> guard(mStopLock);
        mRunning = false;
    }
    mStopped.notify_all();
    if (mLine) mLine->interrupt();
    if (mReadThread.joinable()) mReadThread.join();
}

// Starts out true, since mLastError is 0 until an open or a send fails. A backlog overflow shows
// in read, not here.
bool SerialPort::isAlive() { return mLastError == 0; }

bool SerialPort::RTS(bool on) {
    if (!mLine || !mLine->setRts(on)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SerialPort::configure failed: RTS setting");
        return false;
    }
    return true;
}

void SerialPort::sleep(std::chrono::milliseconds wait) {
    if (mTiming.sleep)
        mTiming.sleep(wait);
    else
        std::this_thread::sleep_for(wait);
}

void SerialPort::send(const uint8_t* data, unsigned length) {
    if (mLine->write(data, length)) {
        mLastError = 0;
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "SerialPort::write wrote %u bytes: %s",
                     length, Util::BufferToHexString(data, length).c_str());
    } else {
        // errno is taken before anything else runs, as later library calls may change it; EIO
        // keeps the error nonzero so that write reports the failure.
        mLastError = errno != 0 ? errno : EIO;
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "SerialPort::write failed: %s",
                     std::generic_category().message(mLastError).c_str());
    }
}

// Blocks the caller during the turn-around waits, which come to at least 700 ms in either ACW
// mode. A failed RTS change is logged but does not fail the write; the outcome stored by send
// decides, and written is set on success only.
bool SerialPort::write(const uint8_t* data, unsigned length, unsigned* written) {
    std::uint32_t speed = 0;
    if (!mLine || !mLine->outputSpeed(speed) || !isStandardRate(speed)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Serial Port unavailable");
        return false;
    }
    using std::chrono::milliseconds;
    // The turn-around waits follow the time the bytes need on the line at 9600 baud.
    switch (mDuplexMode.load()) {
        case ACW:
            sleep(milliseconds(500));
            RTS(true);
            send(data, length);
            sleep(milliseconds(200));
            RTS(false);
            break;
        case ACW2:
            RTS(true);
            send(data, length);
            // About 1.04 ms per byte, ten bits at 9600 baud, plus 2 ms: 50 bytes give 5200 / 100 +
            // 2 = 54 ms with RTS still on. The 64-bit product keeps a large length from wrapping.
            sleep(milliseconds(std::uint64_t{length} * 104 / 100 + 2));
            RTS(false);
            sleep(milliseconds(700));
            break;
        default:
            // RTS works the other way round here: off while sending, on afterwards. 50 bytes wait
            // 550 / 10 + 3 = 58 ms before it is raised. Other rates leave RTS alone.
            if (speed == 9600) {
                RTS(false);
                send(data, length);
                sleep(milliseconds(std::uint64_t{length} * 11 / 10 + 3));
                RTS(true);
            } else {
                send(data, length);
            }
            break;
    }
    if (mLastError != 0) return false;
    if (written) *written = length;
    return true;
}

bool SerialPort::read(uint8_t* buffer, unsigned capacity, unsigned* received) {
    if (!mRunning || mOverflowed) return false;
    std::lock_guard<std::mutex> guard(mReceiveLock);
    // With 100 bytes queued and a capacity of 64, 64 are returned and 36 stay for the next call.
    // An empty queue gives true with a count of 0.
    const unsigned count =
        static_cast<unsigned>(std::min<std::size_t>(capacity, mReceiveQueue.size()));
    std::copy_n(mReceiveQueue.begin(), count, buffer);
    mReceiveQueue.erase(mReceiveQueue.begin(), mReceiveQueue.begin() + count);
    if (received) *received = count;
    return true;
}

void SerialPort::readThreadCB(SerialPort* port) { port->readThread(); }

void SerialPort::readThread() {
    std::uint8_t buffer[1024];
    while (mRunning) {
        const long count = mLine->readSome(buffer, sizeof buffer);
        if (count > 0) {
            std::lock_guard<std::mutex> guard(mReceiveLock);
            if (mOverflowed) continue;
            // Exactly 1048576 queued bytes are still kept; one more fails the port and discards
            // the whole queue along with the new chunk. From then on the line is still drained,
            // but its bytes are dropped.
            if (mReceiveQueue.size() + static_cast<std::size_t>(count) > kMaxBacklog) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "SerialPort: %u bytes wait unread, the port fails",
                             static_cast<unsigned>(mReceiveQueue.size()));
                mOverflowed = true;
                mReceiveQueue.clear();
                continue;
            }
            mReceiveQueue.insert(mReceiveQueue.end(), buffer, buffer + count);
        } else if (count < 0) {
            // A line that fails at once would otherwise spin this thread until the port
            // manager notices the adapter has gone.
            std::unique_lock<std::mutex> lock(mStopLock);
            mStopped.wait_for(lock, mTiming.readErrorPause, [this] { return !mRunning; });
        }
    }
}

}  // namespace Parley
