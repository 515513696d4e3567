#pragma once

#include <cstdint>
#include <filesystem>

namespace lattice::peer {

// Switches of the watch's update service that a test sets with files in the simulator's
// file system, so that they hold for requests the test does not make itself:
//   package-watch  the watch offers no KOF update service: /Update/Info answers 404;
//   info-fails     /Update/Info answers 500;
//   hold-battery   the battery answer waits until the file is gone (20 s at most); while it
//                  waits, battery-held exists.
class SimFirmwareScript {
public:
    explicit SimFirmwareScript(std::filesystem::path root);

    // The status /Update/Info answers instead of the packages; 0 when it lists them.
    std::uint16_t infoStatus() const;
    void holdBatteryAnswer() const;

private:
    std::filesystem::path mRoot;
};

}  // namespace lattice::peer
