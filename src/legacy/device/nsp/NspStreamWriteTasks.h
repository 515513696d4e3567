#pragma once

#include <cstdint>
#include <string>

#include "legacy/device/base/NspCommandTask.h"
#include "legacy/device/nsp/NspStreamFraming.h"

namespace Task {
namespace NSP {

// Writes a KBEM stream as a chain of acknowledged requests, each carrying the stream header
// and as many whole records as fit. The caller's data is not copied and must outlive the run.
class StreamWrite : public NspCommandTask {
public:
    // `positioned`: each request says where its records lie in the record stream.
    StreamWrite(Parley::NspMsgId id, std::uint8_t subId, const std::uint8_t* data,
                std::uint32_t length, bool positioned, EndDevice* device);

    int runTask() override;
    bool processResponsePacket(Parley::NspPacket& packet) override;

    // The bytes of every request that carry no records.
    static constexpr std::uint32_t getDataOverheadSize() {
        return NspStreamWriteRequest::kOverhead;
    }

protected:
    const std::uint8_t* mData;
    std::uint32_t mLength;
    std::uint32_t mCapacity;
    std::uint32_t mAckOffset = 0;
    std::uint32_t mRecordsLength = 0;
    NspStreamWriteRequest mStreamRequest;

private:
    bool mPositioned;
    bool mOutstanding = false;
};

class SettingsSave : public StreamWrite {
public:
    SettingsSave(const std::uint8_t* data, std::uint32_t length, EndDevice* device)
        : StreamWrite(Parley::NSP_MSG_ID_SETTINGS, Parley::NSP_MSG_SUBID_SETTINGS_SAVE, data,
                      length, true, device) {}
    std::string getName() const override { return "NSP::SettingsSave"; }
};

class PoisSave : public StreamWrite {
public:
    PoisSave(const std::uint8_t* data, std::uint32_t length, EndDevice* device)
        : StreamWrite(Parley::NSP_MSG_ID_APP_CUSTOM, 37, data, length, false, device) {}
    std::string getName() const override { return "NSP::PoisSave"; }
};

}  // namespace NSP
}  // namespace Task
