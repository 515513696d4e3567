#pragma once

// The phases a FirmwareTransporter plans; only the transporter and its tests make them.

#include "resources/firmware/FirmwareTransporter.h"

namespace KDX {

// Polls Info until the device is Idle.
class FirmwareTransporter::WaitIdlePhase : public TransferPhaseBase {
public:
    using TransferPhaseBase::TransferPhaseBase;

protected:
    Response doPhase() override;
};

// Cancels whatever transfer the device has open.
class FirmwareTransporter::CancelTransferPhase : public TransferPhaseBase {
public:
    using TransferPhaseBase::TransferPhaseBase;

protected:
    Response doPhase() override;
};

// Opens the transfer; the device names the first block.
class FirmwareTransporter::StartTransferPhase : public TransferPhaseBase {
public:
    StartTransferPhase(std::weak_ptr<LT::Lattice> lattice, std::string serial,
                       std::weak_ptr<TransferProgress> progress, const Timing& timing,
                       TransferInfo& info);

protected:
    Response doPhase() override;

private:
    TransferInfo& mInfo;
};

// Sends the image block by block, each block as a Block request with its first sub-block and
// as many SubBlock requests as the rest needs.
class FirmwareTransporter::BlocksTransferPhase : public TransferPhaseBase {
public:
    // A block is sent at most this many times more without the device moving on.
    static constexpr std::uint8_t kMaxSameBlockRetries = 2;
    // A device may send the transfer back over earlier blocks, but not for ever: past this
    // many images' worth of bytes sent, the transfer gives up (as the image provider does).
    static constexpr std::uint64_t kMaxSentImages = 8;

    BlocksTransferPhase(std::weak_ptr<LT::Lattice> lattice, std::string serial,
                        std::weak_ptr<TransferProgress> progress, const Timing& timing,
                        TransferInfo& info, std::vector<std::uint8_t>&& data);

protected:
    Response doPhase() override;

private:
    Response transferBlock(std::uint16_t block);
    Response transferSubBlocks(std::uint16_t block, std::uint64_t sent, std::uint16_t offset);
    // The bytes of block from offset on, at most limit and at most one sub-block.
    ltjson::Json subBlockData(std::uint16_t block, std::uint64_t offset, std::uint64_t limit,
                              std::size_t& length) const;
    // Takes a new sub-block size from a code 11 answer; false for 0.
    bool takeSubBlockSize(int data);
    // Counts the bytes about to be sent; false once they would pass the bound.
    bool countSent(std::size_t length);

    TransferInfo& mInfo;
    std::vector<std::uint8_t> mData;
    std::uint64_t mSent = 0;
};

// Asks the device to install the image and leaves it alone for a while.
class FirmwareTransporter::FinalizeTransferPhase : public TransferPhaseBase {
public:
    FinalizeTransferPhase(std::weak_ptr<LT::Lattice> lattice, std::string serial,
                          std::weak_ptr<TransferProgress> progress, const Timing& timing,
                          std::chrono::milliseconds finalizationWaitTime);

protected:
    Response doPhase() override;

private:
    std::chrono::milliseconds mFinalizationWaitTime;
};

// Polls Info until the device shows another package than the one transferred.
class FirmwareTransporter::WaitFinalizationPhase : public TransferPhaseBase {
public:
    WaitFinalizationPhase(std::weak_ptr<LT::Lattice> lattice, std::string serial,
                          std::weak_ptr<TransferProgress> progress, const Timing& timing,
                          std::string descriptor);

protected:
    Response doPhase() override;

private:
    std::string mDescriptor;
};

}  // namespace KDX
