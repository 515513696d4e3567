#pragma once

#include <cstring>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// Asks whether the device is still there; its "alive" answer completes whatever its flags.
class IsAlive : public NspTask {
public:
    explicit IsAlive(EndDevice* device) : NspTask(Parley::NSP_MSG_ID_LOGIN, device) {}
    std::string getName() const override { return "NSP::IsAlive"; }
    void preparePacket(Parley::NspPacket& packet) override {
        packet.subId = Parley::NSP_MSG_SUBID_IS_ALIVE;
    }
    bool processResponsePacket(Parley::NspPacket& packet) override {
        if (packet.subId == Parley::NSP_MSG_SUBID_ALIVE) setTaskDone(TASK_RESULT_OK);
        return true;
    }
};

// The code is the caller's; the request declares 8 of its 16 bytes, as devices have taken it.
class Login : public NspCommandTask {
public:
    static constexpr std::size_t kCodeSize = 16;

    Login(const std::uint8_t* code, EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_LOGIN, Parley::NSP_MSG_SUBID_LOGIN, device) {
        if (code) std::memcpy(mCode, code, kCodeSize);
    }
    std::string getName() const override { return "NSP::Login"; }
    void preparePacket(Parley::NspPacket& packet) override {
        NspCommandTask::preparePacket(packet);
        std::memcpy(packet.data, mCode, kCodeSize);
        packet.dataSize = 8;
    }

private:
    std::uint8_t mCode[kCodeSize] = {};
};

class Logout : public NspCommandTask {
public:
    explicit Logout(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_LOGIN, Parley::NSP_MSG_SUBID_LOGOUT, device) {}
    std::string getName() const override { return "NSP::Logout"; }
};

}  // namespace NSP
}  // namespace Task
