#pragma once

#include "legacy/device/csp/CspCommandTask.h"

namespace Task {
namespace CSP {

// Clears the record of the deepest dive.
class ClearHistMaxDep : public CspCommandTask {
public:
    explicit ClearHistMaxDep(EndDevice* device) : CspCommandTask(32, device) {}
    std::string getName() const override { return "CSP::ClearHistMaxDep"; }
};

// Clears the free-dive history: the code, then zeros up to the given length. The device
// answers with 4 bytes or with 1.
class ClearHistFreeDive : public CspTask {
public:
    static constexpr std::uint32_t kAnswerWait = 2000;

    ClearHistFreeDive(std::uint8_t code, std::uint8_t length, EndDevice* device)
        : CspTask(64, device), mCode(code), mLength(length) {}
    std::string getName() const override { return "CSP::ClearHistFreeDive"; }
    int runTask() override;
    void preparePacket(Parley::CspPacket& packet) override;
    bool processResponsePacket(Parley::CspPacket& packet) override;

private:
    std::uint8_t mCode;
    std::uint8_t mLength;
};

}  // namespace CSP
}  // namespace Task
