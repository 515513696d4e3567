// The receive side of a factory programming adapter: the bytes after the first arrive on the
// adapter's port in reads of the size the first byte chooses, and the adapter's host handles
// the frames they make (attach, detach, slave data, anything else). A slave that the host
// offers is opened at once, as the discovery pass would, and its queue is drained. The same
// bytes also go through a bare frame receiver, whose frames must never exceed its buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/device/fap/FAPHost.h"
#include "legacy/device/fap/FAPPort.h"
#include "legacy/device/fap/FapFrameReceiver.h"
#include "legacy/parley/base/PortBase.h"

namespace {

class InputPort : public Parley::PortBase {
public:
    InputPort(const std::uint8_t* data, std::size_t size, std::size_t chunk)
        : PortBase(nullptr), mData(data), mSize(size), mChunk(chunk) {}

    bool configure() override { return true; }
    bool write(const std::uint8_t*, unsigned length, unsigned* written) override {
        if (written) *written = length;
        return true;
    }
    bool read(std::uint8_t* buffer, unsigned capacity, unsigned* received) override {
        const std::size_t n = std::min<std::size_t>({capacity, mChunk, mSize - mAt});
        std::copy_n(mData + mAt, n, buffer);
        mAt += n;
        if (received) *received = static_cast<unsigned>(n);
        return true;
    }
    const char* getName() override { return "InputPort"; }
    bool done() const { return mAt >= mSize; }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mChunk;
    std::size_t mAt = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet =
        (Vellum::setDebugLevel(static_cast<LogLevel>(LOG_LEVEL_ERROR + 1)), true);
    (void)quiet;
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % FAPHost::kReadSize;
    ++data;
    --size;

    FapFrameReceiver receiver;
    FapFrame frame;
    std::size_t carried = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (!receiver.feed(data[i], frame)) continue;
        if (frame.data.size() > FapFrameReceiver::kMaxData) std::abort();
        carried += FapFrameReceiver::kHeaderSize + frame.data.size();
    }
    if (carried > size) std::abort();

    auto port = std::make_shared<InputPort>(data, size, chunk);
    auto host = std::make_shared<FAPHost>(port, nullptr);
    std::shared_ptr<Parley::IPort> slave;
    std::size_t queued = 0;
    std::uint8_t buffer[2048];
    while (!port->done()) {
        if (!host->pollAdapter()) break;
        Parley::PortInfoArray ports;
        host->getAvailablePorts(ports);
        if (!ports.empty() && !host->getSlavePort()) slave = host->createPort(ports[0].get());
        if (ports.empty() && slave) {
            host->deletePort(slave);
            slave.reset();
        }
        unsigned received = 0;
        while (slave && slave->read(buffer, sizeof buffer, &received) && received > 0)
            queued += received;
    }
    // Slave data is only ever a part of the frames it came in.
    if (queued > size) std::abort();
    host->close();
    return 0;
}
