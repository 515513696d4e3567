/*
 * Counts transferred bytes and tells a callback about phase changes and whole-percent steps.
 * init() sets the descriptor and total that later calls read, so it has to come before update().
 * The callback runs on the thread that calls setPhase() or update().
 */
#include "resources/firmware/FirmwareTransporter.h"

#include <algorithm>
#include <cmath>

namespace KDX {
namespace {

std::uint8_t percentOf(std::uint64_t position, std::uint64_t total) {
    if (total == 0) return 0;
    // Rounds down, so 999 of 1000 gives 99 and 100 means the total was reached. The cap keeps a
    // position past the total within the return type.
    const double percent = std::floor(static_cast<double>(position) * 100.0 / total);
    return static_cast<std::uint8_t>(std::min(percent, 100.0));
}

}  // namespace

FirmwareTransporter::TransferProgress::TransferProgress(std::string serial,
                                                        ProgressCallback callback)
    : mSerial(std::move(serial)), mCallback(std::move(callback)) {}

void FirmwareTransporter::TransferProgress::init(const std::string& descriptor,
                                                 std::uint64_t total, std::uint64_t position) {
    mDescriptor = descriptor;
    mTotal = total;
    mPosition = position;
    mPercentage = percentOf(position, total);
}

void FirmwareTransporter::TransferProgress::setPhase(TransferPhases phase) {
    mPhase.exchange(phase);
    trigger();
}

TransferPhases FirmwareTransporter::TransferProgress::getPhase() const {
    return static_cast<TransferPhases>(mPhase.load());
}

void FirmwareTransporter::TransferProgress::update(std::uint64_t bytes) {
    // fetch_add returns the old value, so the bytes are added again to get the new position.
    const std::uint64_t position = mPosition.fetch_add(bytes) + bytes;
    const std::uint8_t percent = percentOf(position, mTotal);
    // Of 1000 bytes, going from 100 to 104 stays at 10 and is silent; reaching 110 gives 11 and
    // triggers.
    if (percent > mPercentage.load()) {
        mPercentage = percent;
        trigger();
    }
}

std::uint8_t FirmwareTransporter::TransferProgress::getProgress() const { return mPercentage; }

std::uint64_t FirmwareTransporter::TransferProgress::getPosition() const { return mPosition; }

void FirmwareTransporter::TransferProgress::trigger() {
    if (mCallback) mCallback(mDescriptor, getPhase(), mPercentage.load());
}

}  // namespace KDX
