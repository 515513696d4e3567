#pragma once

#include "SimLink.h"
#include "SimNspDevice.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace legacysim {

// A factory programming adapter at the wire: answers the query, announces and removes its slave
// (an NSP device) and carries the slave's bytes in slave-data frames, the answers cut as the
// HID watch's reports are. Put it on TCP loopback with a SimNspEndpoint.
class SimFapAdapter : public SimLink {
public:
    explicit SimFapAdapter(SimNspDevice& slave) : mSlave(slave) {}

    Bytes receive(const std::uint8_t* data, std::size_t length) override;
    void resetLink() override;
    Bytes takeOutgoing() override;

    static Bytes frame(std::uint8_t command, const Bytes& data);

    void attachSlave(std::uint16_t vendorId, std::uint16_t productId,
                     const std::string& product = "Siskin",
                     const std::string& manufacturer = "Kelvor",
                     const std::string& serial = "SIM0000000000001");
    void detachSlave();
    // Any bytes, sent as they stand.
    void sendRaw(const Bytes& bytes);
    void setAnswerQueries(bool answer) { mAnswerQueries = answer; }

    unsigned queries() const;
    // The command-3 frames received, whole.
    std::vector<Bytes> slaveFrames() const;

private:
    void handle(std::uint8_t command, const Bytes& data, Bytes& out);

    SimNspDevice& mSlave;
    mutable std::mutex mMutex;
    Bytes mInput;
    Bytes mOutgoing;
    bool mAttached = false;
    bool mAnswerQueries = true;
    unsigned mQueries = 0;
    std::vector<Bytes> mSlaveFrames;
};

}  // namespace legacysim
