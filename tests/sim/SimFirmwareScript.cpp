#include "SimFirmwareScript.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace lattice::peer {

SimFirmwareScript::SimFirmwareScript(std::filesystem::path root) : mRoot(std::move(root)) {}

bool SimFirmwareScript::packageWatch() const {
    std::error_code ignored;
    return std::filesystem::exists(mRoot / "package-watch", ignored);
}

void SimFirmwareScript::holdBatteryAnswer() const {
    std::error_code ignored;
    const auto hold = mRoot / "hold-battery";
    if (!std::filesystem::exists(hold, ignored)) return;
    const auto held = mRoot / "battery-held";
    std::ofstream(held.string()) << "held";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::exists(hold, ignored) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove(held, ignored);
}

}  // namespace lattice::peer
