/*
 * Looks each switch file up afresh on every call and keeps no state between calls, so a test can
 * turn a switch while the simulator runs.
 */
#include "SimFirmwareScript.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace lattice::peer {

SimFirmwareScript::SimFirmwareScript(std::filesystem::path root) : mRoot(std::move(root)) {}

std::uint16_t SimFirmwareScript::infoStatus() const {
    std::error_code ignored;
    // Checked first, so 404 wins when both files exist.
    if (std::filesystem::exists(mRoot / "package-watch", ignored)) return 404;
    if (std::filesystem::exists(mRoot / "info-fails", ignored)) return 500;
    return 0;
}

void SimFirmwareScript::holdBatteryAnswer() const {
    std::error_code ignored;
    const auto hold = mRoot / "hold-battery";
    if (!std::filesystem::exists(hold, ignored)) return;
    const auto held = mRoot / "battery-held";
    // Written only once the hold is seen, so a test that finds it knows an answer is waiting.
    std::ofstream(held.string()) << "held";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::exists(hold, ignored) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove(held, ignored);
}

}  // namespace lattice::peer
