#pragma once

#include "lattice/middleware/engine/ResourceProvider.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KDX {
namespace LT {

// The host resource (id 1024 on execution context 1) from which package-based watches pull
// firmware images chunk by chunk. One image transfer per device serial; the requesting device
// is told apart by its lattice id. The flasher starts a transfer and polls its state.
class FirmwareProvider : public lattice::ResourceProvider {
public:
    using Progress = std::function<void(std::uint32_t bytes)>;

    // Codes of state().
    enum State : int { kNotStarted = 0, kRunning = 1, kFinished = 2, kFrozen = 3 };

    static constexpr std::uint16_t kResourceId = 1024;
    static constexpr std::uint8_t kExecutionContext = 1;
    static constexpr std::uint16_t kMaxChunkSize = 466;
    // A device may go back in the image, but not for ever: once it has been served this many
    // images' worth of bytes, further chunks are refused and the transfer freezes.
    static constexpr std::uint64_t kMaxServedImages = 8;

    // Waits of a transfer; tests shorten them.
    struct Timing {
        // Silence after which a transfer counts as frozen.
        std::chrono::milliseconds frozenAfter{7000};
        // Of the device's answer to the start.
        unsigned long startTimeoutMs = 3000;
        // Of the serial lookup of a lattice id.
        unsigned long serialTimeoutMs = 3000;
    };

    // Registers the resource on its execution context before it returns.
    FirmwareProvider();
    explicit FirmwareProvider(Timing timing);
    ~FirmwareProvider() override;

    FirmwareProvider(const FirmwareProvider&) = delete;
    FirmwareProvider& operator=(const FirmwareProvider&) = delete;

    // Reads the whole image, then tells the device at devicePath (below /net/<serial>) to pull
    // it; 200 when the device accepted. A transfer still held for the serial is replaced.
    virtual int startTransfer(const std::string& serial, const std::string& devicePath,
                              std::shared_ptr<std::istream> image, std::uint64_t size,
                              Progress progress);
    virtual int state(const std::string& serial);
    virtual void release(const std::string& serial);

    void onGetRequest(lattice::Request& request, const lattice::ParameterList& parameters) override;

    // The serial of a lattice id, asked of the middleware once and then kept; empty when unknown.
    std::string getSerial(std::uint8_t latticeId);

private:
    struct FwTransferData;

    // On the provider's execution context.
    void registerResources();
    void unregisterResources();
    // Forgets the serial's transfer only while it is still this one: a transfer that replaced
    // it meanwhile stays.
    void releaseIf(const std::string& serial, const std::shared_ptr<FwTransferData>& transfer);
    void forgetLatticeIds(const std::string& serial);
    void forgetLatticeId(std::uint8_t latticeId);

    const Timing mTiming;
    std::mutex mTransfersMutex;
    std::map<std::string, std::shared_ptr<FwTransferData>> mTransfers;
    std::mutex mSerialsMutex;
    std::map<std::uint8_t, std::string> mSerials;
};

}  // namespace LT
}  // namespace KDX
