#pragma once

#include "SimFraming.h"
#include "SimLink.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace legacysim {

// What the simulated device says about itself.
struct SimIdentity {
    std::string name = "Siskin";
    std::string serial = "SIM0000000000001";
    std::uint8_t sw[3] = {1, 6, 10};  // major, minor, patch
    std::uint8_t hw[3] = {1, 0, 0};
    std::uint8_t bsl[3] = {1, 0, 0};
    // The extended query answer carries the bootloader version and the largest data field.
    bool extended = true;
    std::uint32_t maxDataSize = 1024;
    std::uint16_t connectionId = 0x1234;
    // NSP inside USB frames, or bare NSP.
    bool usbFrames = true;
};

// The device end of an NSP link, without any transport: bytes from the computer go in, the
// device's answer bytes come out. Answers the query and the alive request; `handler` may take
// any other request, and sees the alive request first; what nobody takes is refused as not
// supported.
class SimNspDevice : public SimLink {
public:
    // Fills `answers` and returns true when it took the request.
    using Handler =
        std::function<bool(const NspMessage& request, std::vector<NspMessage>& answers)>;

    explicit SimNspDevice(SimIdentity identity = SimIdentity()) : mIdentity(std::move(identity)) {}

    Bytes receive(const std::uint8_t* data, std::size_t length) override;
    // A packet the device sends of its own accord; it goes out with the next `takeOutgoing`.
    void send(const NspMessage& message);
    Bytes takeOutgoing() override;
    // Forgets partial input, as a new connection starts clean.
    void resetLink() override;

    void setIdentity(const SimIdentity& identity);
    SimIdentity identity() const;
    void setHandler(Handler handler);

    unsigned queries() const { return mQueries; }
    unsigned aliveRequests() const { return mAlive; }
    unsigned requests() const { return mRequests; }

    // An answer to `request` from the device's side.
    static NspMessage answerTo(const NspMessage& request, std::uint8_t subId);

private:
    std::vector<NspMessage> answer(const NspMessage& request);

    mutable std::mutex mMutex;
    SimIdentity mIdentity;
    Handler mHandler;
    NspStream mNsp;
    UsbFrames mFrames;
    Bytes mOutgoing;
    std::atomic<unsigned> mQueries{0};
    std::atomic<unsigned> mAlive{0};
    std::atomic<unsigned> mRequests{0};
};

}  // namespace legacysim
