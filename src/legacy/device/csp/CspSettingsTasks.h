#pragma once

#include <optional>
#include <vector>

#include "legacy/device/csp/CspCommandTask.h"
#include "legacy/device/csp/CspTask.h"

namespace Task {
namespace CSP {

// Reads one setting block of a fixed size: the first answer of exactly that many data bytes
// is kept. The buffer holds at least the block, whatever length the caller asked for.
class ReadBlock : public CspTask {
public:
    static constexpr std::uint32_t kAnswerWait = 2000;

    ReadBlock(Parley::CspMsgId id, std::optional<std::uint8_t> selector, std::uint32_t shape,
              std::uint32_t length, EndDevice* device);

    int runTask() override;
    void preparePacket(Parley::CspPacket& packet) override;
    bool processResponsePacket(Parley::CspPacket& packet) override;

    // Copies at most `count` bytes, and never more than were asked for and stored.
    std::uint32_t getData(void* destination, std::uint32_t count) const;

private:
    std::optional<std::uint8_t> mSelector;
    std::uint32_t mShape;
    std::uint32_t mLength;
    std::uint32_t mStored = 0;
    std::vector<std::uint8_t> mBuffer;
};

// Writes one setting block of a fixed size: the first `shape` bytes of the caller's data. Data
// shorter than the block end the task with TASK_RESULT_ERROR before anything is sent.
class WriteBlock : public CspTask {
public:
    WriteBlock(Parley::CspMsgId id, const std::uint8_t* data, std::uint32_t length,
               std::uint32_t shape, EndDevice* device);

    int runTask() override;
    void preparePacket(Parley::CspPacket& packet) override;
    bool processResponsePacket(Parley::CspPacket& packet) override;

protected:
    virtual bool accepts(const Parley::CspPacket& answer) const = 0;

private:
    std::vector<std::uint8_t> mData;
    std::uint32_t mShape;
};

class ReadAlarms : public ReadBlock {
public:
    ReadAlarms(std::uint8_t selector, std::uint8_t length, EndDevice* device)
        : ReadBlock(50, selector, 4, length, device) {}
    std::string getName() const override { return "CSP::ReadAlarms"; }
};

// The first argument is not sent: the block itself says which alarms it holds.
class WriteAlarms : public WriteBlock {
public:
    WriteAlarms(std::uint8_t, const std::uint8_t* data, std::uint32_t length, EndDevice* device)
        : WriteBlock(51, data, length, 4, device) {}
    std::string getName() const override { return "CSP::WriteAlarms"; }

protected:
    bool accepts(const Parley::CspPacket& answer) const override;
};

class ReadTissueCalcSetting : public ReadBlock {
public:
    ReadTissueCalcSetting(std::uint8_t selector, std::uint8_t length, EndDevice* device)
        : ReadBlock(52, selector, 3, length, device) {}
    std::string getName() const override { return "CSP::ReadTissueCalcSetting"; }
};

class WriteTissueCalcSetting : public WriteBlock {
public:
    WriteTissueCalcSetting(std::uint8_t, const std::uint8_t* data, std::uint32_t length,
                           EndDevice* device)
        : WriteBlock(53, data, length, 3, device) {}
    std::string getName() const override { return "CSP::WriteTissueCalcSetting"; }

protected:
    bool accepts(const Parley::CspPacket& answer) const override;
};

class ReadSetPoint : public ReadBlock {
public:
    ReadSetPoint(std::uint8_t length, EndDevice* device)
        : ReadBlock(54, std::nullopt, 8, length, device) {}
    std::string getName() const override { return "CSP::ReadSetPoint"; }
};

class WriteSetPoint : public WriteBlock {
public:
    WriteSetPoint(const std::uint8_t* data, std::uint32_t length, EndDevice* device)
        : WriteBlock(55, data, length, 8, device) {}
    std::string getName() const override { return "CSP::WriteSetPoint"; }

protected:
    bool accepts(const Parley::CspPacket& answer) const override;
};

class WriteDiveMode : public CspCommandTask {
public:
    WriteDiveMode(std::uint8_t mode, EndDevice* device) : CspCommandTask(58, device), mMode(mode) {}
    std::string getName() const override { return "CSP::WriteDiveMode"; }
    void preparePacket(Parley::CspPacket& packet) override;

private:
    std::uint8_t mMode;
};

}  // namespace CSP
}  // namespace Task
