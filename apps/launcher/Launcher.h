#pragma once

#include <string>
#include <vector>

// Opens the desktop application when a watch is plugged in, unless one of the maker's two
// other desktop applications runs: they talk to the watch themselves.
class Launcher {
public:
    // The processes that keep the application closed, both looked for every time.
    static const char* const kSyncApplication;     // "Kelvor.Quillar2"
    static const char* const kDiveLogApplication;  // "KelvorQP5"

    // The program's arguments after its name, else "gtk-launch Tidewell.desktop".
    static std::vector<std::string> openCommand(int argc, const char* const* argv);

    // True when either of the two applications runs.
    static bool otherApplicationRuns();

    // Runs the open command unless another application runs and waits for it. The exit
    // status of the program: always 0, whatever the command did.
    static int run(const std::vector<std::string>& openCommand);
};
