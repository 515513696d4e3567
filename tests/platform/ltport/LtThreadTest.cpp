#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ltport/LtPort.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

struct Observed {
    std::atomic<bool> started{false};
    LtThread* current = nullptr;
    std::string systemName;
    std::atomic<int> loops{0};
};

void observe(void* argument) {
    auto* observed = static_cast<Observed*>(argument);
    observed->current = LtThreadGetCurrent();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    observed->systemName = name;
    observed->started = true;
    while (!LtThreadIsCurrentThreadTerminating()) {
        ++observed->loops;
        LtThreadSleepMs(1);
    }
}

void returnAtOnce(void* argument) { static_cast<std::atomic<bool>*>(argument)->store(true); }

TEST(LtThreadTest, RunsNamedAndKnowsItselfUntilDeleted) {
    Observed observed;
    LtThread* thread = LtThreadCreate("LT_COMM", 384, 1, &observe, &observed);
    ASSERT_NE(nullptr, thread);
    while (!observed.started) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(thread, observed.current);
    EXPECT_EQ("LT_COMM", observed.systemName);
    EXPECT_STREQ("LT_COMM", LtThreadGetName(thread));
    EXPECT_EQ(nullptr, LtThreadGetName(nullptr));
    EXPECT_FALSE(LtThreadIsCurrentThreadTerminating());  // the test thread is not the port's
    LtThreadDelete(thread);                              // returns only after the entry ended
    int loops = observed.loops;
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(loops, observed.loops.load());
}

// The record must outlive an entry that returned before the owner deletes the thread.
TEST(LtThreadTest, DeletingAThreadWhoseEntryAlreadyReturnedIsSafe) {
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> done{false};
        LtThread* thread = LtThreadCreate("short", 0, 0, &returnAtOnce, &done);
        ASSERT_NE(nullptr, thread);
        while (!done) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(1ms);
        EXPECT_STREQ("short", LtThreadGetName(thread));
        LtThreadDelete(thread);
    }
}

void deleteItself(void* argument) {
    LtThreadDelete(LtThreadGetCurrent());
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Waits until the process runs at most `wanted` threads; the count it settled on.
std::size_t settlesAt(std::size_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::size_t count = threadsOfThisProcess();
    while (count > wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        count = threadsOfThisProcess();
    }
    return count;
}

// A thread deleted from its own entry goes on to the end of its entry and is joined then: the
// process's threads come back to what they were (the reaper's own thread aside, which the first
// such thread starts), and the reaper has joined each; run under the thread sanitizer, nothing is
// reported.
TEST(LtThreadTest, AThreadDeletedFromItsOwnEntryEndsAndIsJoined) {
    // A runtime may start a thread of its own with the first thread made (a sanitizer's does).
    std::thread([] {}).join();
    const std::size_t before = threadsOfThisProcess();
    const std::size_t joined = LtThreadJoinedByReaper();
    std::atomic<int> ended{0};
    ASSERT_NE(nullptr, LtThreadCreate("self", 0, 0, &deleteItself, &ended));
    while (ended.load() < 1) std::this_thread::sleep_for(1ms);
    const std::size_t withReaper = settlesAt(before + 1);
    ASSERT_LE(withReaper, before + 1);

    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(nullptr, LtThreadCreate("self", 0, 0, &deleteItself, &ended));
    }
    while (ended.load() < 21) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(withReaper, settlesAt(withReaper));
    EXPECT_TRUE(testsupport::waitFor([&] { return LtThreadJoinedByReaper() == joined + 21; }));
}

// Holds the threads that end with it at their very end, after their entry returned, until it is
// opened; it goes only after the threads it held went on.
struct EndGate {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    int ended = 0;
    bool open = false;

    void letGo() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    int endedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
    ~EndGate() {
        letGo();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return ended == held; });
    }
};
EndGate* gEndGate = nullptr;

struct HeldAtItsEnd {
    ~HeldAtItsEnd() {
        EndGate& gate = *gEndGate;
        std::unique_lock<std::mutex> lock(gate.mutex);
        ++gate.held;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.open; });
        ++gate.ended;
        gate.changed.notify_all();
    }
};

void deleteItselfAndEndHeld(void*) {
    // Destroyed as the thread ends, after the entry returned.
    thread_local HeldAtItsEnd held;
    (void)held;
    LtThreadDelete(LtThreadGetCurrent());
}

// The reaper joins a thread deleted from its own entry, and it says so only once the thread has
// ended: threads held at their very end are not reported; let go, each is. A reaper that let
// them go unjoined (detached) would report them at once, or never.
TEST(LtThreadTest, TheReaperReportsAThreadJoinedOnlyOnceItHasEnded) {
    constexpr int kThreads = 8;
    EndGate gate;
    gEndGate = &gate;
    const std::size_t joined = LtThreadJoinedByReaper();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(nullptr, LtThreadCreate("held", 0, 0, &deleteItselfAndEndHeld, nullptr));
    }
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, 20s, [&] { return gate.held == kThreads; }));
    }
    std::this_thread::sleep_for(50ms);  // room for a reaper that does not wait to report
    EXPECT_EQ(joined, LtThreadJoinedByReaper()) << "reported before the threads ended";

    gate.letGo();
    EXPECT_TRUE(
        testsupport::waitFor([&] { return LtThreadJoinedByReaper() == joined + kThreads; }));
    EXPECT_EQ(kThreads, gate.endedCount());
}

TEST(LtThreadTest, PrioritiesWithoutPrivilegeStillStartTheThread) {
    for (LtThreadPriority priority : {0, 1, 2, 40}) {
        std::atomic<bool> done{false};
        LtThread* thread = LtThreadCreate("prio", 0, priority, &returnAtOnce, &done);
        ASSERT_NE(nullptr, thread);
        LtThreadDelete(thread);
        EXPECT_TRUE(done);
    }
}

TEST(LtThreadTest, ForeignThreadsAreUnknownUntilAttached) {
    std::thread foreign([] {
        EXPECT_EQ(nullptr, LtThreadGetCurrent());
        LtThread* attached = LtThreadAttachExternal();
        ASSERT_NE(nullptr, attached);
        EXPECT_EQ(attached, LtThreadAttachExternal());
        EXPECT_EQ(attached, LtThreadGetCurrent());
        EXPECT_STREQ("<External>", LtThreadGetName(attached));
        EXPECT_FALSE(LtThreadIsCurrentThreadTerminating());
        LtThreadDetachExternal();
        EXPECT_EQ(nullptr, LtThreadGetCurrent());
        LtThreadDetachExternal();  // nothing left to detach
    });
    foreign.join();
}

// 4294968 ms times 1000 wraps to 704 us in 32 bits; the sleep must still last.
TEST(LtThreadTest, LongSleepsDoNotWrap) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LtThreadSleepMs(4294968u);
        _exit(0);
    }
    std::this_thread::sleep_for(100ms);
    int status = 0;
    EXPECT_EQ(0, waitpid(child, &status, WNOHANG));  // still asleep
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

TEST(LtThreadTest, YieldSleepsAboutOneMillisecond) {
    auto start = std::chrono::steady_clock::now();
    LtThreadYield();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
}

}  // namespace
