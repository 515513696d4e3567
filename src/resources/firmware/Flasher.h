#pragma once

#include "core/kdx/Response.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace KDX {

class DeviceWorker;

namespace LT {

// The device operations of a zip-package update: mode switches, flash erase, image flash and
// the peripheral updater. Device failures come back as statuses, never as exceptions.
class Flasher {
public:
    enum Mode : std::uint32_t {
        Unknown = 0,
        FullPowerOff = 1,
        SystemFailure = 2,
        PowerOff = 3,
        WaitForCharge = 4,
        Application = 5,
        FactoryInteractive = 10,
        FactoryExternal = 11,
        UpdateBootloader = 12,
        UpdatePeripherals = 13,
        UpdateApplication = 14,
        FileSynchronization = 15,
        ImagePreparation = 16,
    };

    enum EraseType : std::uint32_t { ExtFlash = 0, IntFlash = 1, UnknownErase = 2 };

    virtual ~Flasher() = default;

    // 202 when the watch accepted the switch.
    virtual int switchMode(Mode mode) = 0;
    virtual int erase(EraseType type) = 0;
    // The watch's current mode; Unknown when it cannot be read.
    virtual Mode checkMode(Mode mode) = 0;
    // Flashes the image; a stop of the worker's jobs ends the wait for the device (none: the
    // transfer runs its course).
    virtual Response flash(const std::string& path, std::shared_ptr<std::istream> stream,
                           std::uint64_t size, DeviceWorker* worker) = 0;
    virtual Response tryUpdatePeripherals(bool force, DeviceWorker* worker) = 0;
    virtual Response updatePeripherals(bool force, DeviceWorker* worker) = 0;
    virtual std::string getSerial() const = 0;
};

// "Application", "UpdateBootloader", ...; "Unknown" for values without a name.
const char* modeName(std::uint32_t mode);
const char* eraseTypeName(std::uint32_t type);
std::ostream& operator<<(std::ostream& out, Flasher::Mode mode);
std::ostream& operator<<(std::ostream& out, Flasher::EraseType type);

}  // namespace LT
}  // namespace KDX
