/*
 * Keeps the process-wide choice of HID transport under one mutex: an installed transport goes
 * first, else a system one built on first use and then kept.
 */
#include "platform/hid/HidTransport.h"

#include <mutex>

#include "platform/hid/HidapiTransport.h"

namespace platform {

namespace {

std::mutex gMutex;
std::shared_ptr<HidTransport> gInstalled;
std::shared_ptr<HidTransport> gSystem;

}  // namespace

std::shared_ptr<HidTransport> HidTransport::current() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gInstalled) return gInstalled;
    // If the constructor throws, gSystem stays null and the next call tries again.
    if (!gSystem) gSystem = std::make_shared<HidapiTransport>();
    return gSystem;
}

void HidTransport::install(std::shared_ptr<HidTransport> transport) {
    std::lock_guard<std::mutex> lock(gMutex);
    gInstalled = std::move(transport);
}

}  // namespace platform
