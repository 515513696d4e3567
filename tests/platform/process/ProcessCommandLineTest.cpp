#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process/Process.h"

namespace fs = std::filesystem;

namespace {

// A sleep started in a directory of its own with arguments of our choosing.
class SleeperProcess : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() / ("kdx-cmdline-" + std::to_string(getpid()));
        fs::create_directories(mDir);
        mDir = fs::canonical(mDir);
    }
    void TearDown() override {
        stop();
        fs::remove_all(mDir);
    }

    void start(const char* marker, const char* name = "/bin/sleep") {
        mPid = fork();
        ASSERT_GE(mPid, 0);
        if (mPid == 0) {
            if (chdir(mDir.c_str()) != 0) _exit(126);
            execl("/bin/sleep", name, "30", marker, static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::error_code error;
        const fs::path sleep = fs::canonical("/bin/sleep");
        // The new program's arguments show a moment after its executable does.
        const std::string proc = "/proc/" + std::to_string(mPid);
        while (fs::read_symlink(proc + "/exe", error) != sleep ||
               std::ifstream(proc + "/cmdline").peek() == std::char_traits<char>::eof()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void stop() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }

    bool listed(int pid, const std::string& text) {
        const auto lines = Process::commandLines();
        return std::any_of(lines.begin(), lines.end(), [&](const Process::CommandLine& line) {
            return line.pid == pid && line.text == text;
        });
    }

    fs::path mDir;
    pid_t mPid = -1;
};

}  // namespace

TEST_F(SleeperProcess, CommandLineAndWorkingDirectoryWhileRunningAndGoneAfter) {
    // sleep takes several durations, so the marker is an argument it accepts.
    start("1s");
    EXPECT_EQ("/bin/sleep 30 1s", Process::commandLine(mPid));
    EXPECT_TRUE(listed(mPid, "/bin/sleep 30 1s"));
    EXPECT_EQ(mDir.string(), Process::workingDirectory(mPid));

    const int pid = mPid;
    stop();
    EXPECT_EQ("", Process::commandLine(pid));
    EXPECT_EQ("", Process::workingDirectory(pid));
    EXPECT_FALSE(listed(pid, "/bin/sleep 30 1s"));
}

TEST_F(SleeperProcess, ControlCharactersShowAsQuestionMarks) {
    // In the program's own name, which sleep does not parse (it would reject such a duration
    // and end before it is seen).
    start("1s", "/bin/sl\neep\x7F");
    EXPECT_EQ("/bin/sl?eep? 30 1s", Process::commandLine(mPid));
}

TEST_F(SleeperProcess, ZombieShowsItsShortNameAndHasNoDirectory) {
    start("1s");
    kill(mPid, SIGKILL);
    siginfo_t info{};
    // Wait for the end without reaping, so the entry stays a zombie.
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(mPid), &info, WEXITED | WNOWAIT));
    EXPECT_EQ("[sleep] <defunct>", Process::commandLine(mPid));
    EXPECT_EQ("", Process::workingDirectory(mPid));
}

TEST(ProcessCommandLine, OwnProcessAndInvalidIds) {
    const std::string own = Process::commandLine(getpid());
    EXPECT_NE(std::string::npos, own.find("test_platform_process"));
    EXPECT_EQ(fs::current_path().string(), Process::workingDirectory(getpid()));
    EXPECT_EQ("", Process::workingDirectory(0));
    EXPECT_EQ("", Process::workingDirectory(-1));
    EXPECT_EQ("", Process::commandLine(-1));
}
