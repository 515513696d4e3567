/*
 * Chooses the open command from the arguments or a default, and runs it only when neither of two
 * named processes is found.
 */
#include "Launcher.h"

#include "platform/process/Process.h"
#include "platform/program/Program.h"

const char* const Launcher::kSyncApplication = "Kelvor.Quillar2";
const char* const Launcher::kDiveLogApplication = "KelvorQP5";

std::vector<std::string> Launcher::openCommand(int argc, const char* const* argv) {
    // argv[0], the program's own name, is skipped: {"launcher", "foo", "bar"} gives {"foo",
    // "bar"}.
    if (argc > 1) return std::vector<std::string>(argv + 1, argv + argc);
    return {"gtk-launch", "Tidewell.desktop"};
}

bool Launcher::otherApplicationRuns() {
    const bool sync = !Process::find_all(kSyncApplication).empty();
    const bool diveLog = !Process::find_all(kDiveLogApplication).empty();
    return sync || diveLog;
}

int Launcher::run(const std::vector<std::string>& openCommand) {
    if (!otherApplicationRuns()) Program::run(openCommand);
    return 0;
}
