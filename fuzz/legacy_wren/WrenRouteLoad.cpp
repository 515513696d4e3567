// The Wren driver's JSON route load against a watch whose route image and waypoint list come
// from the input: the image's header, table and first points, the waypoint records (each with
// its route name taken from the image's table or from the input), and a request kind the
// watch refuses. The watch answers every request as a watch would. Whatever the bytes, the
// load ends, gives an array or leaves the caller's value alone, and reads nothing past the
// image.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/Timer.h"
#include "legacy/device/base/NspData.h"
#include "legacy/parley/base/PortBase.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"
#include "legacy/wren/WrenDevice.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Task::NspData::get32;
using Task::NspData::put32;

constexpr std::size_t kImageSize = WrenDevice::kRouteStoreSize;
constexpr std::uint32_t kImageAt = WrenDevice::kRouteAddress;
constexpr std::size_t kRecord = 51;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::size_t word() { return byte() | static_cast<std::size_t>(byte()) << 8; }
    void fill(std::uint8_t* out, std::size_t limit) {
        const std::size_t n = std::min(limit, size);
        std::copy(data, data + n, out);
        data += n;
        size -= n;
    }
};

struct Watch {
    Bytes image = Bytes(kImageSize, 0xFF);
    std::vector<Bytes> waypoints;
    int refusedSubId = -1;
};

// Keeps the last frame the driver sent until the host answers it.
class FramePort : public Parley::PortBase {
public:
    FramePort() : PortBase(nullptr) {}
    bool configure() override { return true; }
    bool write(const std::uint8_t* data, unsigned length, unsigned* written) override {
        if (length >= Parley::kNspHeaderSize) {
            request.readFrom(data);
            payload.assign(data + Parley::kNspHeaderSize, data + length);
            pending = true;
        }
        if (written) *written = length;
        return true;
    }
    bool read(std::uint8_t*, unsigned, unsigned* received) override {
        if (received) *received = 0;
        return true;
    }
    Parley::NspHeader request;
    Bytes payload;
    bool pending = false;
};

// Answers each request of message 11 from the watch's state: waypoint count and records, raw
// reads of the route image; everything else is acknowledged.
class WatchHost : public Parley::NspHost {
public:
    WatchHost(const Watch*& watch, std::shared_ptr<FramePort> port) : mWatch(watch), mPort(port) {}

    int poll(unsigned timeout) override {
        mNow += timeout;
        if (!mPort->pending) return 0;
        mPort->pending = false;
        const Parley::NspHeader& request = mPort->request;
        if (request.flags & Parley::NSP_FLAG_ACK) return 0;
        auto packet = std::make_unique<Parley::NspPacket>();
        static_cast<Parley::NspHeader&>(*packet) = request;
        packet->flags = Parley::NSP_FLAG_DEVICE | Parley::NSP_FLAG_ACK;
        packet->errorFlags = 0;
        packet->dataSize = 0;
        if (request.subId == mWatch->refusedSubId) {
            packet->flags = Parley::NSP_FLAG_DEVICE;
            packet->errorFlags = 0x01;
        } else if (request.id == 11) {
            answer(request.subId, *packet);
        }
        routePacket(*packet);
        return 0;
    }

    Timer::Clock clock() {
        return [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mNow));
        };
    }

private:
    void answer(std::uint8_t subId, Parley::NspPacket& packet) {
        const Bytes& in = mPort->payload;
        if (subId == 2) {
            put32(packet.data, static_cast<std::uint32_t>(mWatch->waypoints.size()));
            packet.dataSize = 4;
        } else if (subId == 3 && in.size() >= 4) {
            const std::uint32_t index = get32(in.data());
            if (index >= mWatch->waypoints.size()) return;
            put32(packet.data, index);
            std::copy(mWatch->waypoints[index].begin(), mWatch->waypoints[index].end(),
                      packet.data + 4);
            packet.dataSize = 4 + kRecord;
        } else if (subId == 23 && in.size() >= 8) {
            const std::uint32_t address = get32(in.data());
            const std::uint32_t length =
                std::min<std::uint32_t>(get32(in.data() + 4), Parley::kNspMaxDataSize - 8);
            put32(packet.data, address);
            put32(packet.data + 4, length);
            for (std::uint32_t i = 0; i < length; ++i) {
                const std::uint64_t at = std::uint64_t{address} + i - kImageAt;
                packet.data[8 + i] = address >= kImageAt && at < kImageSize
                                         ? mWatch->image[static_cast<std::size_t>(at)]
                                         : 0;
            }
            packet.dataSize = 8 + length;
        }
    }

    const Watch*& mWatch;
    std::shared_ptr<FramePort> mPort;
    std::int64_t mNow = 1000000000;
};

struct Stack {
    explicit Stack(const Watch*& watch)
        : port(std::make_shared<FramePort>()),
          nsp(std::make_shared<Parley::NspProtocol>()),
          host(std::make_shared<WatchHost>(watch, port)) {
        port->setUpperLayer(nsp);
        nsp->setLowerLayer(port);
        host->initForPort(port);
    }
    ~Stack() {
        host->releasePort();
        port->setUpperLayer(nullptr);
        nsp->setLowerLayer(nullptr);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    std::shared_ptr<FramePort> port;
    std::shared_ptr<Parley::NspProtocol> nsp;
    std::shared_ptr<WatchHost> host;
};

Watch watchFrom(Input& input) {
    Watch watch;
    const std::uint8_t choice = input.byte();
    if (choice & 0x80) watch.refusedSubId = choice & 0x1F;
    input.fill(watch.image.data(), 32);
    input.fill(watch.image.data() + 32, input.word() % (50 * 48 + 1));
    input.fill(watch.image.data() + 2432, input.word() % 4097);
    for (std::size_t n = input.byte() % 9; n > 0; --n) {
        Bytes record(kRecord, 0);
        input.fill(record.data(), kRecord);
        // Most route waypoints name a route of the table, so that their placement runs.
        const std::uint8_t route = input.byte();
        if (route < 0xC0)
            std::copy_n(watch.image.begin() + 32 + (route % 50) * 48, 16, record.begin() + 16);
        watch.waypoints.push_back(record);
    }
    return watch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Damaged images are the point here; their log lines are not.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    // One stack for the whole run: setting a host up and taking it down costs more than a run.
    static const Watch* current = nullptr;
    static Stack stack(current);
    Input input{data, size};
    const Watch watch = watchFrom(input);
    current = &watch;
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Wren", 4);
    info.maxDataSize = 1024;
    WrenDevice device(info, stack.host);
    device.setTaskClock(stack.host->clock());
    const ltjson::Json untouched("untouched");
    ltjson::Json routes = untouched;
    try {
        if (device.loadRoutes(routes) == DEVICE_RESULT_OK) {
            if (routes.type() != ltjson::Json::ARRAY) std::abort();
        } else if (routes != untouched) {
            std::abort();
        }
    } catch (const std::exception&) {
        // The load throws nothing of its own: anything thrown is a finding.
        std::abort();
    }
    stack.port->pending = false;
    current = nullptr;
    return 0;
}
