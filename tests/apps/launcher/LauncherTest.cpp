/*
 * Tests the launcher program, its choice of open command and the generated device rules. The
 * fixture plays the other applications by running copies of sleep under their names, then starts
 * the launcher with a command that leaves a marker file. Children are recorded in mRunning, so
 * stopAll can end them between cases and at teardown. The rules test reads the built file, then
 * runs the CMake script with other vendor ids.
 */
#include "Launcher.h"

#include "platform/program/Program.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The launcher started as the system starts it, with processes of the given names running
// (copies of sleep), in a folder of its own.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs going on at the same time out of each other's folders.
        mDir = fs::temp_directory_path() / ("kdx-launcher-" + std::to_string(getpid()));
        fs::create_directories(mDir);
    }
    void TearDown() override {
        stopAll();
        fs::remove_all(mDir);
    }

    void stopAll() {
        for (const pid_t pid : mRunning) {
            kill(pid, SIGKILL);
            // Killing is not enough: an unreaped child stays in the process table as a zombie and
            // could still be found under its name in the next case.
            waitpid(pid, nullptr, 0);
        }
        mRunning.clear();
    }

    // The name may include a subfolder, which must already exist. The copy's file name becomes the
    // process name when exec runs.
    void runAs(const std::string& name) {
        const fs::path binary = mDir / name;
        fs::copy_file("/bin/sleep", binary);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(binary.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
            // Reached only when exec fails. Leaving through _exit keeps the child from going on as
            // a second test run that would tear down the shared folder.
            _exit(127);
        }
        // Recorded before the wait, so the child is still killed at teardown if the deadline
        // assertion fails.
        mRunning.push_back(pid);
        // Until exec has happened the child still runs the test's own binary.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::error_code error;
        // With the error argument a failed read gives an empty path instead of an exception, which
        // counts as not ready yet.
        while (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != binary) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    int launch(const std::vector<std::string>& command) {
        std::vector<std::string> arguments{KDX_LAUNCHER};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return Program::run(arguments);
    }

    fs::path mDir;
    std::vector<pid_t> mRunning;
};

TEST_F(LauncherTest, OpensOnlyWhenNeitherOtherApplicationRuns) {
    struct Case {
        std::vector<std::string> running;
        bool opens;
    };
    const Case cases[] = {
        {{}, true},
        {{"Kelvor.Quillar2"}, false},
        {{"KelvorQP5"}, false},
        {{"Kelvor.Quillar2", "KelvorQP5"}, false},
        // Only the exact names count.
        {{"KelvorQP"}, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.running.empty() ? "none" : c.running.front());
        // A folder for each round keeps the markers apart and lets a name return: KelvorQP5 is
        // copied in rounds 3 and 4, and copy_file fails on an existing target.
        const fs::path folder = mDir / std::to_string(++round);
        fs::create_directories(folder);
        for (const std::string& name : c.running)
            ASSERT_NO_FATAL_FAILURE(runAs(std::to_string(round) + "/" + name));
        const fs::path marker = folder / "opened";
        // The exit code is 0 whether or not the command was run, so only the marker tells the
        // cases apart.
        EXPECT_EQ(0, launch({"touch", marker.string()}));
        EXPECT_EQ(c.opens, fs::exists(marker));
        stopAll();
    }
}

TEST_F(LauncherTest, ExitsWithZeroWhateverTheCommandDoes) {
    EXPECT_EQ(0, launch({"kdx-no-such-command"}));
    EXPECT_EQ(0, launch({"false"}));
    EXPECT_EQ(0, launch({"/bin/sh", "-c", "exit 3"}));
}

TEST(LauncherCommandTest, TheArgumentsAreTheOpenCommand) {
    const char* const bare[] = {"TidewellLauncher"};
    EXPECT_EQ((std::vector<std::string>{"gtk-launch", "Tidewell.desktop"}),
              Launcher::openCommand(1, bare));
    // The program's own name is dropped, and the argument with a space and a semicolon must stay
    // one element, not be split as a shell would.
    const char* const given[] = {"TidewellLauncher", "xdg-open", "a b;c"};
    EXPECT_EQ((std::vector<std::string>{"xdg-open", "a b;c"}), Launcher::openCommand(3, given));
}

// Both rules carry the configured vendor id; decimal settings give the same hexadecimal.
TEST(LauncherRulesTest, TheRulesCarryTheConfiguredVendorId) {
    const std::string rules = readText(KDX_RULES);
    std::istringstream lines(rules);
    std::vector<std::string> matching;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') matching.push_back(line);
    }
    ASSERT_EQ(2u, matching.size()) << rules;
    for (const std::string& line : matching) {
        EXPECT_NE(std::string::npos, line.find("ATTRS{idVendor}==\"4b56\"")) << line;
        EXPECT_EQ(std::string::npos, line.find("RUN")) << line;
    }
    EXPECT_NE(std::string::npos,
              matching[0].find("ENV{SYSTEMD_USER_WANTS}+=\"tidewell-launcher.service\""));
    EXPECT_NE(std::string::npos, matching[1].find("SUBSYSTEM==\"hidraw\""));
    EXPECT_NE(std::string::npos, matching[1].find("TAG+=\"uaccess\""));

    const fs::path dir = fs::temp_directory_path() / ("kdx-rules-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        const char* value;
        const char* id;
    };
    // 19286 is 4 * 4096 + 11 * 256 + 5 * 16 + 6, hence 4b56. The other cases cover an upper-case
    // prefix and padding to four digits.
    for (const Case c : {Case{"19286", "4b56"}, Case{"0X4B56", "4b56"}, Case{"0x1a", "001a"}}) {
        SCOPED_TRACE(c.value);
        // The temporary stream is closed at the end of this statement, so the settings are on disk
        // before CMake reads them.
        std::ofstream(dir / "VellumSettings.xml")
            << "<vellum><settings><usbVendorId>" << c.value << "</usbVendorId></settings></vellum>";
        const fs::path out = dir / "out.rules";
        ASSERT_EQ(0, Program::run({KDX_CMAKE, "-DSETTINGS=" + (dir / "VellumSettings.xml").string(),
                                   "-DTEMPLATE=" KDX_RULES_TEMPLATE, "-DOUTPUT=" + out.string(),
                                   "-P", KDX_RULES_SCRIPT}));
        EXPECT_NE(std::string::npos,
                  readText(out).find(std::string("ATTRS{idVendor}==\"") + c.id + "\""));
    }
    fs::remove_all(dir);
}

}  // namespace
