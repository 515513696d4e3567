// Reassembly of received device bytes, the path every byte from a legacy device takes:
// UsbFrame then NSP, and CSP on its own, fed 3.9 MB in the 64-byte chunks of a HID link.
// The counter ratio_to_hid compares the rate with the link's 64 bytes per millisecond.
// BM_UsbFrameLargeHeaders feeds first frames that each announce 65,535 frames and carry no
// data, as a device may send them: their cost grows with their number, not with what they
// announce, so ten times the headers take about ten times as long.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/CspPacket.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "legacy/parley/protocols/NspPacket.h"
#include "legacy/parley/protocols/NspProtocol.h"
#include "legacy/parley/base/ProtocolPacket.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/frames/UsbFrameProtocol.h"

using namespace Parley;

namespace {

// A lower bound, not an exact size: the stream builders stop after the packet that reaches it, so
// a stream ends on a whole packet and may run a little past it.
constexpr size_t kStreamBytes = 3900000;
constexpr size_t kChunk = 64;
constexpr double kHidBytesPerSecond = 64.0 * 1000.0;

// Collects what a layer sends down.
class Sink : public ProtocolBase {
public:
    Sink() : ProtocolBase("Sink") {}
    int transmitPacket(ProtocolPacket* packet) override {
        // Rewinds the read position first, so the whole packet is copied wherever its reader
        // stood.
        packet->resetRead();
        while (packet->hasData()) bytes.push_back(packet->get());
        return 0;
    }
    int receivePacket(ProtocolPacket*) override { return 0; }
    std::vector<uint8_t> bytes;
};

// Sends one prepared NSP packet through a real UsbFrameProtocol until the sink holds enough bytes,
// so the stream is framed by the same class that later takes it apart. The count goes out through
// packets, for the caller's check on losses.
std::vector<uint8_t> usbNspStream(size_t& packets) {
    auto sink = std::make_shared<Sink>();
    UsbFrameProtocol frame(64);
    frame.setLowerLayer(sink);
    NspPacket packet;
    packet.flags = NSP_FLAG_DEVICE | NSP_FLAG_ACK;
    packet.dataSize = kNspMaxDataSize;
    // The cast keeps the low byte: i = 9 gives 279, stored as 23. As 31 is odd, the pattern
    // repeats only after 256 bytes.
    for (uint32_t i = 0; i < kNspMaxDataSize; ++i) packet.data[i] = static_cast<uint8_t>(i * 31);
    uint8_t header[kNspHeaderSize];
    packet.writeTo(header);
    // Header first, then payload: the receiver has to see them in this order.
    ProtocolPacket bytes(header, kNspHeaderSize);
    bytes.put(packet.data, packet.dataSize);
    packets = 0;
    while (sink->bytes.size() < kStreamBytes) {
        frame.transmitPacket(&bytes);
        ++packets;
    }
    frame.setLowerLayer(nullptr);
    return sink->bytes;
}

// The CSP counterpart of usbNspStream. CspProtocol takes the packet itself, so no header is
// written by hand here.
std::vector<uint8_t> cspStream(size_t& packets) {
    auto sink = std::make_shared<Sink>();
    CspProtocol csp;
    csp.setLowerLayer(sink);
    CspPacket packet;
    packet.id = 2;
    packet.length = 255;
    for (int i = 0; i < 255; ++i) packet.data[i] = static_cast<uint8_t>(i * 7);
    packets = 0;
    while (sink->bytes.size() < kStreamBytes) {
        csp.transmitPacket(packet);
        ++packets;
    }
    csp.setLowerLayer(nullptr);
    return sink->bytes;
}

// One iteration feeds the whole stream. The min shortens the last chunk, so nothing is read past
// the end: 150 bytes go as 64, 64 and 22. Building a chunk is inside the timed loop and counts
// towards the result.
template <typename Feed>
void feedStream(benchmark::State& state, const std::vector<uint8_t>& stream, Feed feed) {
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            ProtocolPacket chunk(stream.data() + at,
                                 static_cast<uint32_t>(std::min(kChunk, stream.size() - at)));
            feed(chunk);
        }
    }
    const double bytes = static_cast<double>(stream.size()) * state.iterations();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // kIsRate divides by the measured time. A stream of 3.9 MB would take the link about 61
    // seconds, so an iteration of 0.1 seconds shows as roughly 610.
    state.counters["ratio_to_hid"] =
        benchmark::Counter(bytes / kHidBytesPerSecond, benchmark::Counter::kIsRate);
}

void BM_UsbFrameNspReassembly(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    size_t packets = 0;
    const std::vector<uint8_t> stream = usbNspStream(packets);
    // The same two layers serve all iterations. That works because the stream ends on a packet
    // boundary, so no half packet is left over when it starts again.
    auto frame = std::make_shared<UsbFrameProtocol>(64);
    auto nsp = std::make_shared<NspProtocol>();
    frame->setUpperLayer(nsp);
    size_t received = 0;
    NspPacket packet;
    feedStream(state, stream, [&](ProtocolPacket& chunk) {
        // A chunk may complete no packet or several, so the queue is drained in a loop after it.
        // Draining here also keeps packets from piling up over the run.
        frame->receivePacket(&chunk);
        while (nsp->getReceivedPacket(packet)) ++received;
    });
    frame->setUpperLayer(nullptr);
    // The stream was fed once per iteration, so 3 iterations of 1000 packets must yield 3000. Any
    // other number turns the result into an error, so a rate is not reported for lost data.
    if (received != packets * state.iterations()) state.SkipWithError("packets lost");
    state.counters["packets"] = static_cast<double>(packets);
}

void BM_CspReassembly(benchmark::State& state) {
    size_t packets = 0;
    const std::vector<uint8_t> stream = cspStream(packets);
    // Needs no lower layer, as it only receives here.
    CspProtocol csp;
    size_t received = 0;
    CspPacket packet;
    feedStream(state, stream, [&](ProtocolPacket& chunk) {
        csp.receivePacket(&chunk);
        while (csp.getReceivedPacket(packet)) ++received;
    });
    if (received != packets * state.iterations()) state.SkipWithError("packets lost");
    state.counters["packets"] = static_cast<double>(packets);
}

void BM_UsbFrameLargeHeaders(benchmark::State& state) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    const size_t headers = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < headers; ++i) {
        // The last two bytes are the announced count, 65,535.
        const uint8_t header[4] = {0x5D, 0, 0xFF, 0xFF};
        const uint16_t crc = crc16(0xFFFF, header, 4);
        // The checksum of the four header bytes goes in twice, low byte first: 0x1234 would be
        // stored as 34 12 34 12. A frame is 8 bytes, so a 64-byte chunk holds exactly eight and
        // none is split between chunks.
        const uint8_t frame[8] = {header[0], header[1], header[2], header[3],
                                  static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                  static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};
        stream.insert(stream.end(), frame, frame + 8);
    }
    auto frame = std::make_shared<UsbFrameProtocol>(64);
    auto nsp = std::make_shared<NspProtocol>();
    frame->setUpperLayer(nsp);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            ProtocolPacket chunk(stream.data() + at,
                                 static_cast<uint32_t>(std::min(kChunk, stream.size() - at)));
            frame->receivePacket(&chunk);
        }
    }
    frame->setUpperLayer(nullptr);
    // If the cost is linear, this rate stays about the same for 1000 and 10000 headers.
    state.counters["headers/s"] = benchmark::Counter(
        static_cast<double>(headers) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_UsbFrameNspReassembly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CspReassembly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbFrameLargeHeaders)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
