#pragma once

#include "SimLink.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace legacysim {

// An ACW dive computer: EEPROM reads (its identity block at 36: model code, software major,
// four serial bytes), writes after a write enable, and its dive profiles, newest first, each
// sent in parts of 32 bytes; a shorter part ends a profile, an empty one answers past the last.
class SimAcwDevice : public SimLink {
public:
    SimAcwDevice(std::uint8_t modelCode = 12, std::uint8_t major = 3,
                 const Bytes& serial = {0x12, 0x34, 0x05, 0x09});

    Bytes receive(const std::uint8_t* data, std::size_t length) override;
    void resetLink() override;

    // A silent computer takes every request and answers none.
    void setSilent(bool silent) { mSilent = silent; }
    void setEeprom(std::uint32_t address, const Bytes& bytes);
    Bytes eeprom(std::uint32_t address, std::size_t length) const;
    void setProfiles(std::vector<Bytes> profiles);
    // Dive profiles as the driver reads them (AcwProfileBuilder), newest profile first; each
    // is sent newest byte first.
    void setDiveProfiles(const std::vector<Bytes>& profiles);

    // Requests taken, each as its raw bytes.
    std::vector<Bytes> requests() const;
    unsigned count(std::uint8_t command) const;

private:
    Bytes answer(const Bytes& request);

    mutable std::mutex mMutex;
    std::atomic<bool> mSilent{false};
    Bytes mInput;
    Bytes mEeprom = Bytes(0x10000, 0);
    bool mWriteEnabled = false;
    std::vector<Bytes> mProfiles;
    std::size_t mNextProfile = 0;
    std::vector<Bytes> mRequests;
};

}  // namespace legacysim
