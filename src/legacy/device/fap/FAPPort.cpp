/*
 * Queues bytes that the adapter's host delivers until a reader takes them, and hands written bytes
 * straight to that host while it still exists.
 */
#include "legacy/device/fap/FAPPort.h"

#include "core/common/DebugLog.h"
#include "legacy/device/fap/FAPHost.h"

#include <algorithm>

FAPPort::FAPPort(std::weak_ptr<FAPHost> host, const Parley::PortInfo* info)
    : PortBase(info), mHost(std::move(host)) {}

bool FAPPort::write(const std::uint8_t* data, unsigned length, unsigned* written) {
    if (written) *written = 0;
    if (mDisconnected) return false;
    // The shared pointer keeps the host alive until the send is over.
    const std::shared_ptr<FAPHost> host = mHost.lock();
    if (!host || !host->sendSlaveData(data, length)) return false;
    if (written) *written = length;
    return true;
}

// Never waits for data: with 40 bytes queued, a request for 100 succeeds with 40, and an empty
// queue succeeds with 0.
bool FAPPort::read(std::uint8_t* buffer, unsigned capacity, unsigned* received) {
    if (received) *received = 0;
    if (mDisconnected) return false;
    std::lock_guard<std::mutex> guard(mMutex);
    const std::size_t count = std::min<std::size_t>(capacity, mQueue.size());
    std::copy_n(mQueue.begin(), count, buffer);
    mQueue.erase(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(count));
    if (received) *received = static_cast<unsigned>(count);
    return true;
}

void FAPPort::addData(const std::uint8_t* data, std::size_t count) {
    std::lock_guard<std::mutex> guard(mMutex);
    mQueue.insert(mQueue.end(), data, data + count);
}
