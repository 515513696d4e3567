/*
 * Looks processes up by executable name and checks the answers against live ones: the test runner
 * itself and copies of sleep started under chosen names. The fixture's start() copies the binary,
 * forks and execs it, and waits until /proc shows the child running the copy, so a lookup after it
 * sees the new name. TearDown ends the child before its folder is deleted.
 */
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string ownName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

bool contains(const std::vector<int>& pids, int pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A copy of sleep under a name of our choosing, running until the fixture ends.
class CopiedProcess : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() / ("kdx-process-" + std::to_string(getpid()));
        fs::create_directories(mDir);
    }
    void TearDown() override {
        // mPid stays -1 if no child was started, and kill(-1, SIGKILL) would hit every process
        // this user may signal.
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        fs::remove_all(mDir);
    }

    void start(const std::string& name) {
        mBinary = mDir / name;
        fs::copy_file("/bin/sleep", mBinary);
        mPid = fork();
        ASSERT_GE(mPid, 0);
        if (mPid == 0) {
            execl(mBinary.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
            // Reached only if exec fails; _exit keeps the child from running the test runner's
            // exit handlers and flushing its copied output buffers.
            _exit(127);
        }
        // Until exec has happened the child still runs our own binary.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::error_code error;
        // On an error read_symlink yields an empty path, which differs from mBinary, so the wait
        // goes on up to the deadline.
        while (fs::read_symlink("/proc/" + std::to_string(mPid) + "/exe", error) != mBinary) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    fs::path mDir;
    fs::path mBinary;
    pid_t mPid = -1;
};

}  // namespace

TEST(ProcessTest, FindsItselfByExactName) {
    const auto name = ownName();
    EXPECT_TRUE(contains(Process::find_all(name), getpid()));

    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // A runner name without lowercase letters would make the case check below meaningless.
    ASSERT_NE(upper, name);
    EXPECT_FALSE(contains(Process::find_all(upper), getpid()));
    EXPECT_FALSE(contains(Process::find_all(name.substr(0, name.size() - 1)), getpid()));
    EXPECT_TRUE(Process::find_all("").empty());
}

TEST_F(CopiedProcess, LongNameIsConfirmedByTheFullExecutableName) {
    // Longer than the kernel's 15-byte short name.
    start("kdx-sleeper-with-long-name");
    // All three names share the first 15 bytes, "kdx-sleeper-wit", so the short name alone could
    // not tell them apart.
    EXPECT_EQ(Process::find_all("kdx-sleeper-with-long-name"), std::vector<int>{mPid});
    EXPECT_TRUE(Process::find_all("kdx-sleeper-with-long").empty());
    EXPECT_TRUE(Process::find_all("kdx-sleeper-with-long-name2").empty());
}

TEST_F(CopiedProcess, RemovedBinaryStillCounts) {
    start("kdx-sleeper-removed");
    // Linux now shows the child's /proc exe link with " (deleted)" appended, and the lookup must
    // still match the plain name.
    fs::remove(mBinary);
    EXPECT_EQ(Process::find_all("kdx-sleeper-removed"), std::vector<int>{mPid});
}

TEST_F(CopiedProcess, FindAnswersTheFirstIdOrZero) {
    EXPECT_EQ(0, Process::find("kdx-sleeper-found"));
    start("kdx-sleeper-found");
    EXPECT_EQ(mPid, Process::find("kdx-sleeper-found"));
    EXPECT_EQ(0, Process::find(""));
}
