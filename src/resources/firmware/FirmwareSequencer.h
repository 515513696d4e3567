#pragma once

#include "core/kdx/Response.h"
#include "resources/firmware/FirmwareSequencerZip.h"
#include "resources/firmware/Flasher.h"

#include <cstdint>
#include <memory>
#include <string>

namespace KDX {

class DeviceWorker;

namespace LT {

class Filesystem;

namespace FirmwareSequencer {

// One step of a zip-package update. Run it with operator(), which turns a step that lost the
// device into the disconnection error.
class Seq {
public:
    Seq(std::shared_ptr<Flasher> flasher, DeviceWorker* worker);
    virtual ~Seq();

    Response operator()();

    virtual std::string name() const = 0;
    virtual Response step() = 0;

protected:
    std::shared_ptr<Flasher> mFlasher;
    DeviceWorker* mWorker;
};

// A step that reads or writes the watch's files; never has a flasher or a worker of its own.
class SeqFS : public Seq {
public:
    explicit SeqFS(std::string serial);
    SeqFS(std::string serial, std::shared_ptr<Filesystem> filesystem);
    ~SeqFS() override;

    // The worker whose stop cuts the step's waits short (none: they run their course).
    void stopWith(DeviceWorker* worker);

protected:
    std::shared_ptr<Filesystem> mFilesystem;
    std::string mSerial;
    DeviceWorker* mStopWorker = nullptr;
};

class Switch : public Seq {
public:
    static constexpr std::uint32_t kResetWaitSeconds = 20;

    // The wait in whole seconds shortened by the test time scale of the settings, at least 1.
    static std::uint32_t scaledSeconds(std::uint32_t seconds);

    // waitSeconds: for the watch to come back after each switch command; resetWaitSeconds: for
    // it to come back after a serial-port reset.
    Switch(std::shared_ptr<Flasher> flasher, DeviceWorker* worker, Flasher::Mode mode,
           std::uint32_t waitSeconds,
           std::uint32_t resetWaitSeconds = scaledSeconds(kResetWaitSeconds));

    std::string name() const override;
    Response step() override;

    Response validate();
    Response resetSerialPort();
    Response switchMode();

private:
    Flasher::Mode mMode;
    std::uint32_t mWait;
    std::uint32_t mResetWait;
};

class Erase : public Seq {
public:
    Erase(std::shared_ptr<Flasher> flasher, DeviceWorker* worker, Flasher::EraseType type);

    std::string name() const override;
    Response step() override;

private:
    Flasher::EraseType mType;
};

class Flash : public Seq {
public:
    Flash(std::shared_ptr<Flasher> flasher, Zip image, std::string imageName, DeviceWorker* worker);

    std::string name() const override;
    Response step() override;

private:
    Zip mImage;
    std::string mImageName;
};

class PeripheralUpdate : public Seq {
public:
    static constexpr std::uint32_t kSwitchWaitSeconds = 40;

    // The waits of the switch to the peripheral updater's mode, as Switch takes them.
    PeripheralUpdate(
        std::shared_ptr<Flasher> flasher, DeviceWorker* worker, bool forced,
        std::uint32_t switchWaitSeconds = Switch::scaledSeconds(kSwitchWaitSeconds),
        std::uint32_t resetWaitSeconds = Switch::scaledSeconds(Switch::kResetWaitSeconds));

    std::string name() const override;
    Response step() override;

private:
    bool mForced;
    Switch mSwitch;
};

}  // namespace FirmwareSequencer
}  // namespace LT
}  // namespace KDX
