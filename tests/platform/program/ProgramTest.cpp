/*
 * Runs real programs through Program::run and compares the status it answers. One table covers
 * normal exits, death by a signal, programs that cannot be found and empty input, the last three
 * kinds all giving -1; a separate test shows that arguments arrive unsplit.
 */
#include "platform/program/Program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(ProgramTest, RunsTheProgramAndAnswersItsExitStatus) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"/bin/sh", "-c", "exit 7"}, 7},
        // Killed by a signal: no exit status of its own.
        {{"/bin/sh", "-c", "kill -9 $$"}, -1},
        {{"kdx-no-such-program"}, -1},
        {{"/no/such/program"}, -1},
        {{}, -1},
        {{""}, -1},
    };
    for (const Case& c : cases) {
        // front() on an empty vector is undefined, so the case without arguments gets a label of
        // its own.
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
        EXPECT_EQ(c.status, Program::run(c.arguments));
    }
}

// Every argument reaches the program as it is, shell characters included.
TEST(ProgramTest, ArgumentsAreNotReadByAShell) {
    const fs::path dir = fs::temp_directory_path() / ("kdx-program-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path marker = dir / "marker; touch injected";
    EXPECT_EQ(0, Program::run({"touch", marker.string()}));
    EXPECT_TRUE(fs::exists(marker));
    // A shell would split the argument at the semicolon and run the second touch in the current
    // folder, so that place is checked as well as dir.
    EXPECT_FALSE(fs::exists("injected"));
    EXPECT_FALSE(fs::exists(dir / "injected"));
    fs::remove_all(dir);
}

}  // namespace
