// The device side of the NSP task fuzz targets: a host that answers each poll of a task with
// a packet whose header fields and data the input chooses, handed on exactly as the host hands
// device packets on. When the input runs out the device falls silent, so every task ends by
// its time-out if not before; a fake clock makes the waits take no time. Whatever lies past an
// answer's data is poisoned under AddressSanitizer, so a task that reads it is a finding.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/Timer.h"
#include "legacy/parley/base/PortBase.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KDX_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KDX_FUZZ_ASAN 1
#endif
#ifdef KDX_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define KDX_NSP_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define KDX_NSP_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define KDX_NSP_POISON(address, size) ((void)(address), (void)(size))
#define KDX_NSP_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace nspfuzz {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
};

// Keeps the last request the task sent, so that answers may echo its fields.
class RequestPort : public Parley::PortBase {
public:
    RequestPort() : PortBase(nullptr) {}
    bool configure() override { return true; }
    bool write(const std::uint8_t* data, unsigned length, unsigned* written) override {
        if (length >= Parley::kNspHeaderSize) last.readFrom(data);
        if (written) *written = length;
        return true;
    }
    bool read(std::uint8_t*, unsigned, unsigned* received) override {
        if (received) *received = 0;
        return true;
    }
    Parley::NspHeader last;
};

class AnsweringHost : public Parley::NspHost {
public:
    AnsweringHost(Input& input, std::shared_ptr<RequestPort> port) : mInput(input), mPort(port) {}

    int poll(unsigned timeout) override {
        mNow += timeout;
        if (mInput.empty()) return 0;
        const std::uint8_t mode = mInput.byte();
        if (mode == 0xFF) return -static_cast<int>(mInput.byte() % 5);  // a host failure
        auto packet = std::make_unique<Parley::NspPacket>();
        const Parley::NspHeader& request = mPort->last;
        packet->flags = mInput.byte();
        packet->errorFlags = mInput.byte();
        packet->id = (mode & 1) ? request.id : mInput.byte();
        packet->subId = (mode & 2) ? request.subId : mInput.byte();
        packet->packetNumber = (mode & 4) ? request.packetNumber : mInput.word();
        const std::size_t wanted = mInput.word() % (Parley::kNspMaxDataSize + 1);
        std::size_t held = 0;
        while (held < wanted && !mInput.empty()) packet->data[held++] = mInput.byte();
        packet->dataSize = static_cast<std::uint32_t>(held);
        // Whatever lies past the answer's data must never be read.
        KDX_NSP_POISON(packet->data + held, Parley::kNspMaxDataSize - held);
        routePacket(*packet);
        KDX_NSP_UNPOISON(packet->data + held, Parley::kNspMaxDataSize - held);
        return 0;
    }

    Timer::Clock clock() {
        return [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mNow));
        };
    }

private:
    Input& mInput;
    std::shared_ptr<RequestPort> mPort;
    std::int64_t mNow = 1000000000;
};

// An NSP protocol stack over a request port and an answering host, taken apart again when it
// goes, so no layer keeps another alive.
struct AnsweringStack {
    explicit AnsweringStack(Input& input)
        : port(std::make_shared<RequestPort>()),
          nsp(std::make_shared<Parley::NspProtocol>()),
          host(std::make_shared<AnsweringHost>(input, port)) {
        port->setUpperLayer(nsp);
        nsp->setLowerLayer(port);
        host->initForPort(port);
    }
    ~AnsweringStack() {
        host->releasePort();
        port->setUpperLayer(nullptr);
        nsp->setLowerLayer(nullptr);
    }
    AnsweringStack(const AnsweringStack&) = delete;
    AnsweringStack& operator=(const AnsweringStack&) = delete;

    std::shared_ptr<RequestPort> port;
    std::shared_ptr<Parley::NspProtocol> nsp;
    std::shared_ptr<AnsweringHost> host;
};

}  // namespace nspfuzz
