/*
 * Offers a device attached to an adapter as a port of its own. runThread reads bytes from the
 * adapter, the receiver joins them into frames, and handleFrame acts on them: an attach prepares
 * the info that getAvailablePorts lists, data goes to the port made by createPort, and a detach
 * marks that port disconnected. In the other direction, sendSlaveData cuts data into reports and
 * addSendPacket frames and writes them. mLock guards the pending info, the slave port and the
 * closed flag; mSendLock lets one frame be written at a time.
 */
#include "legacy/device/fap/FAPHost.h"

#include "core/common/DebugLog.h"
#include "legacy/device/fap/FAPPort.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/usb/UsbPortInfo.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A zero-terminated text of at most `size` bytes at `offset`, cut at the frame's end.
std::string textAt(const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t size) {
    if (offset >= data.size()) return {};
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
    // In a frame of 50 bytes, a 32-byte field at offset 37 is cut to 13 bytes. If no zero is found
    // there, the whole range is the text.
    const auto end = begin + static_cast<std::ptrdiff_t>(std::min(size, data.size() - offset));
    return std::string(begin, std::find(begin, end, 0));
}

// Low byte first: 0x34, 0x12 gives 0x1234. The caller must make sure that offset + 1 lies inside
// the data.
std::uint16_t le16(const std::vector<std::uint8_t>& data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

}  // namespace

// A null receiver is replaced by a new one, so pollAdapter can use mReceiver without a test. The
// adapter port may be null and is tested before each use.
FAPHost::FAPHost(std::shared_ptr<Parley::IPort> adapterPort,
                 std::shared_ptr<FapFrameReceiver> receiver)
    : PortHost(Parley::PORT_TYPE_PROXY),
      mAdapterPort(std::move(adapterPort)),
      mReceiver(receiver ? std::move(receiver) : std::make_shared<FapFrameReceiver>()) {}

FAPHost::~FAPHost() = default;

void FAPHost::getAvailablePorts(Parley::PortInfoArray& ports) {
    std::lock_guard<std::mutex> guard(mLock);
    // Listing does not use the info up; it is offered on each call until a detach clears it.
    if (mPendingInfo) ports.push_back(mPendingInfo);
}

std::shared_ptr<Parley::IPort> FAPHost::createPort(const Parley::PortInfo* info) {
    if (!info || info->getPortType() != Parley::PORT_TYPE_PROXY) return nullptr;
    std::lock_guard<std::mutex> guard(mLock);
    // Tested under the lock that close takes, so no port can be created once close has marked the
    // current one.
    if (mClosed) return nullptr;
    // The host holds the port, so the port is given only a weak reference; a strong one kept there
    // would make the two keep each other alive.
    mSlavePort = std::make_shared<FAPPort>(weak_from_this(), info);
    return mSlavePort;
}

void FAPHost::deletePort(std::shared_ptr<Parley::IPort> port) {
    std::lock_guard<std::mutex> guard(mLock);
    // Only the current port is dropped; a late call for an older one leaves its successor in
    // place.
    if (port && port == mSlavePort) mSlavePort.reset();
}

std::shared_ptr<FAPPort> FAPHost::getSlavePort() {
    std::lock_guard<std::mutex> guard(mLock);
    return mSlavePort;
}

void FAPHost::close() {
    std::lock_guard<std::mutex> guard(mLock);
    mClosed = true;
    if (mSlavePort) mSlavePort->setDisconnected();
}

void FAPHost::runThread() {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "FAP: host started");
    while (mRunning) {
        pollAdapter();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "FAP: host exiting");
}

bool FAPHost::pollAdapter() {
    std::uint8_t buffer[kReadSize];
    unsigned received = 0;
    // False means that there is no adapter port or that the read failed; a successful read of zero
    // bytes still returns true.
    if (!mAdapterPort || !mAdapterPort->read(buffer, sizeof buffer, &received)) return false;
    FapFrame frame;
    // The reported count is capped at the buffer size. One read may complete several frames or
    // none, so each byte is fed singly and each frame is handled as soon as it is complete.
    for (unsigned i = 0; i < std::min<unsigned>(received, sizeof buffer); ++i)
        if (mReceiver->feed(buffer[i], frame)) handleFrame(frame);
    return true;
}

void FAPHost::handleFrame(const FapFrame& frame) {
    const std::vector<std::uint8_t>& data = frame.data;
    switch (frame.command) {
        case kSlaveAttached: {
            std::lock_guard<std::mutex> guard(mLock);
            // Only the live slave's own attach is a repeat: a slave plugged in again before the
            // port manager let go of the last one's port is a new slave.
            if (mSlavePort && mSlavePort->isAlive()) return;
            // The ids fill bytes 1 to 4, so five bytes are the minimum. The texts behind them may
            // be missing, since textAt returns an empty string past the end.
            if (data.size() < 5) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "FAP: slave device frame of %u bytes has no ids",
                             static_cast<unsigned>(data.size()));
                return;
            }
            // The product id comes before the vendor id: bytes 1 to 4 of 0x01, 0x02, 0x03, 0x04
            // give product 0x0201 and vendor 0x0403.
            const std::uint16_t productId = le16(data, 1);
            const std::uint16_t vendorId = le16(data, 3);
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "FAP: slave device found");
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "VID: 0x%04x PID: 0x%04x", vendorId,
                         productId);
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Device: %s",
                         textAt(data, 5, 32).c_str());
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Manufacturer: %s",
                         textAt(data, 37, 32).c_str());
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Serial: %s",
                         textAt(data, 69, data.size()).c_str());
            auto info = std::make_shared<Parley::UsbPortInfo>(Parley::PORT_TYPE_PROXY);
            info->mVendorId = vendorId;
            info->mProductId = productId;
            mPendingInfo = std::move(info);
            return;
        }
        case kSlaveDetached: {
            std::lock_guard<std::mutex> guard(mLock);
            if (mSlavePort) {
                // The port is only marked here; it stays in mSlavePort until deletePort drops it
                // or createPort replaces it.
                mSlavePort->setDisconnected();
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "FAP: slave device disconnected");
            } else {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "FAP: unused slave device disconnected");
            }
            mPendingInfo.reset();
            return;
        }
        case kSlaveData: {
            // Holds its own reference and not the lock, so the port outlives a deletePort during
            // addData and mLock is free meanwhile.
            const std::shared_ptr<FAPPort> port = getSlavePort();
            if (!port || data.size() < 3) return;
            // The count is the adapter's word: never past the frame.
            const std::size_t count = std::min<std::size_t>(data[2], data.size() - 3);
            port->addData(data.data() + 3, count);
            return;
        }
        case kIgnored:
            return;
        default:
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "FAP: invalid cmd 0x%02x received",
                         frame.command);
            return;
    }
}

bool FAPHost::addSendPacket(std::uint8_t command, const std::uint8_t* data, std::size_t length) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "FAP: sending slave packet");
    // Built before the lock is taken, so other senders wait only for the write.
    const std::vector<std::uint8_t> frame = makeFapFrame(command, data, length);
    std::lock_guard<std::mutex> guard(mSendLock);
    return mAdapterPort &&
           mAdapterPort->write(frame.data(), static_cast<unsigned>(frame.size()), nullptr);
}

bool FAPHost::sendSlaveData(const std::uint8_t* data, std::size_t length) {
    std::size_t sent = 0;
    // The test comes last, so a length of 0 still sends one report with an empty payload.
    do {
        // The third byte counts the two bytes after it as well as the payload: 10 bytes of data go
        // out behind 0, 0, 12, 0x3F, 10. Both counts are single bytes, so kMaxSlaveReport must not
        // exceed 253.
        const std::size_t len = std::min(kMaxSlaveReport, length - sent);
        // Two leading bytes the adapter does not read, then the report as a HID report starts.
        std::vector<std::uint8_t> report{0, 0, static_cast<std::uint8_t>(len + 2), 0x3F,
                                         static_cast<std::uint8_t>(len)};
        report.insert(report.end(), data + sent, data + sent + len);
        // Reports already written are not taken back, so false can mean that part of the data went
        // out.
        if (!addSendPacket(kSlaveData, report.data(), report.size())) return false;
        sent += len;
    } while (sent < length);
    return true;
}
