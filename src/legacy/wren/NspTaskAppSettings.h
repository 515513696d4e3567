#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "legacy/device/base/NspCommandTask.h"
#include "legacy/parley/protocols/NspPacket.h"

namespace Task {
namespace NSP {

// Reads a settings structure of the Wren family whole (message 11, sub-id 0). An answer shorter
// than the structure leaves the rest zero; a longer one is cut to the structure.
template <typename T>
class NspTaskAppReadSettings : public NspCommandTask {
public:
    explicit NspTaskAppReadSettings(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_APP_CUSTOM, 0, device) {}

    std::string getName() const override { return "NspTaskAppReadSettings"; }

    bool processResponsePacket(Parley::NspPacket& packet) override {
        if (packet.subId != mSubId || !(packet.flags & Parley::NSP_FLAG_ACK)) return true;
        const std::size_t size =
            std::min<std::size_t>({packet.dataSize, sizeof(T), Parley::kNspMaxDataSize});
        std::memset(mBuffer, 0, sizeof(T));
        std::memcpy(mBuffer, packet.data, size);
        mReceived = static_cast<std::uint32_t>(size);
        setTaskDone(TASK_RESULT_OK);
        return true;
    }

    const std::uint8_t* getBuffer() const { return mBuffer; }
    // The bytes the answer carried, at most sizeof(T).
    std::uint32_t getReceived() const { return mReceived; }

private:
    std::uint8_t mBuffer[sizeof(T)] = {};
    std::uint32_t mReceived = 0;
};

// Writes a settings structure of the Wren family whole (message 11, sub-id 1).
template <typename T>
class NspTaskAppWriteSettings : public NspCommandTask {
public:
    NspTaskAppWriteSettings(const T& settings, EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_APP_CUSTOM, 1, device) {
        std::memcpy(mBuffer, &settings, sizeof(T));
    }

    std::string getName() const override { return "NspTaskAppWriteSettings"; }

    void preparePacket(Parley::NspPacket& packet) override {
        static_assert(sizeof(T) <= Parley::kNspMaxDataSize, "the structure fits one packet");
        NspCommandTask::preparePacket(packet);
        std::memcpy(packet.data, mBuffer, sizeof(T));
        packet.dataSize = sizeof(T);
    }

private:
    std::uint8_t mBuffer[sizeof(T)] = {};
};

}  // namespace NSP
}  // namespace Task
