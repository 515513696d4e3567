/*
 * Checks that a running simulator is found through its simulator.tmp file and reported as a
 * device, and that the device goes when the process or a usable file does. Plain tests feed
 * literal lines and command lines to the parser and the directory lookup. The fixture runs a stub
 * process against an enumerator, whose callback stores the latest report under a mutex and wakes
 * the waiting test. Further tests start the device simulator itself, to see that its file, its
 * exit codes and the serials it takes fit what the enumerator expects.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "SimulatorProcess.h"
#include "lattice/middleware/discovery/IDevice.h"
#include "lattice/middleware/discovery/SimulatorEnumerator.h"
#include "lattice/middleware/discovery/SimulatorEnumeratorImpl.h"

using namespace lattice::device_discovery;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Wall-clock milliseconds since the epoch. The system clock is used because an announcement's
// timestamp is read by another process, to which a steady clock's origin would mean nothing.
double nowMs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The cast drops the fraction, so the stamp is plain digits: announcement(12345, "5000#S/h/ABC")
// gives "12345::5000#S/h/ABC", where std::to_string of the double would add ".000000".
std::string announcement(double timestamp, const std::string& rest) {
    return std::to_string(static_cast<long long>(timestamp)) + "::" + rest;
}

// A serial no other test process uses.
std::string uniqueSerial(int index) {
    // Process 4321 with index 3 gives "T4321X3". Capitals and digits alone keep it within what the
    // parser accepts, and it must stay below the 17 characters that are refused.
    return "T" + std::to_string(getpid()) + "X" + std::to_string(index);
}

}  // namespace

// A line reads timestamp::interval#description/address/serial, and the cases break one part at a
// time.
TEST(SimulatorAnnouncement, LinesAcceptedAndRefused) {
    // One reading serves both to build the lines and to parse them, so an age of 500 ms is exactly
    // 500 however slowly the test runs.
    const double now = nowMs();
    const struct {
        const char* name;
        std::string line;
        bool accepted;
    } cases[] = {
        {"minutes old, interval 5000",
         announcement(now - 180000, "5000#Sim watch/127.0.0.1:7809/ABC123"), true},
        {"an hour old: stale alone does not refuse", announcement(now - 3600000, "5000#S/h/ABC"),
         true},
        {"interval 500, under a second old", announcement(now - 500, "500#S/h/ABC"), false},
        {"interval 500, over a second old", announcement(now - 1500, "500#S/h/ABC"), true},
        {"interval not a number counts as 10000", announcement(now, "soon#S/h/ABC"), true},
        {"timestamp not a number counts as 0", "then::500#S/h/ABC", true},
        {"no description part", announcement(now - 180000, "5000/h/ABC"), false},
        {"no ::", "12345:5000#S/h/ABC", false},
        {"blank description", announcement(now - 180000, "5000#   /h/ABC"), false},
        {"empty address", announcement(now - 180000, "5000#S//ABC"), false},
        {"one slash only", announcement(now - 180000, "5000#S/h"), false},
        {"slash before the description", "1/2::5000#S/h/ABC", false},
        {"serial in small letters", announcement(now - 180000, "5000#S/h/abc"), false},
        {"serial of 17 characters", announcement(now - 180000, "5000#S/h/ABCDEFGHIJKLMNOPQ"),
         false},
        {"blank serial", announcement(now - 180000, "5000#S/h/ "), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each line, so that fields filled by an accepted line cannot show up
        // in the next case.
        DeviceInfo info;
        EXPECT_EQ(c.accepted, SimulatorEnumeratorImpl::parseAnnouncement(c.line, now, info));
    }

    DeviceInfo info;
    // The address holds a colon of its own, so this also shows that the parts are split at the
    // slashes and that the port stays with the address.
    ASSERT_TRUE(SimulatorEnumeratorImpl::parseAnnouncement(
        announcement(now - 180000, "5000#Sim watch/127.0.0.1:7809/ABC123"), now, info));
    EXPECT_EQ("Sim watch", info.description);
    EXPECT_EQ("127.0.0.1:7809", info.address);
    EXPECT_EQ("ABC123", info.serial);
}

// The announcement directory is the parent of the --fsroot folder, or the parent of the process's
// working directory when no usable folder is given. The result ends in a slash.
TEST(SimulatorAnnouncement, DirectoryFromFsrootOrWorkingDirectory) {
    const std::string cwd = fs::current_path().string() + "/";
    const std::string parentOfCwd = fs::current_path().parent_path().string() + "/";
    // The test's own process id is passed, because relative folders are resolved against that
    // process's working directory, which the test can work out for itself.
    const int self = getpid();
    // Trailing slashes go before the last folder is cut off: "/tmp/sim/files//" becomes
    // "/tmp/sim/files" and then "/tmp/sim/". A relative "fsroot/" leaves nothing in front, which
    // gives the working directory itself, and a space inside the path is kept.
    const struct {
        std::string commandLine;
        std::string directory;
    } cases[] = {
        {"/opt/Quarrymoor --fsroot /tmp/sim/fsroot/", "/tmp/sim/"},
        {"/opt/Quarrymoor -x 1 --fsroot /tmp/a b/fsroot/", "/tmp/a b/"},
        {"/opt/Quarrymoor --fsroot /tmp/sim/fsroot", "/tmp/sim/"},
        // Any folder name, not only one ending in the letters of "fsroot".
        {"/opt/Quarrymoor --fsroot /tmp/sim/data/", "/tmp/sim/"},
        {"/opt/Quarrymoor --fsroot /tmp/sim/cards", "/tmp/sim/"},
        {"/opt/Quarrymoor --fsroot /tmp/sim/files//", "/tmp/sim/"},
        {"/opt/Quarrymoor --fsroot /tmp/roots/x", "/tmp/roots/"},
        {"/opt/Quarrymoor --fsroot sim/fsroot/", cwd + "sim/"},
        {"/opt/Quarrymoor --fsroot /ab", parentOfCwd},  // a folder of the root
        {"/opt/Quarrymoor --fsroot fsroot/", cwd},
        {"/opt/Quarrymoor --fsroot ", parentOfCwd},
        {"/opt/Quarrymoor", parentOfCwd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(c.directory, SimulatorEnumeratorImpl::directoryOf(self, c.commandLine));
    }
    // Process id 0 stands for no process whose working directory could be looked up, so the answer
    // is empty rather than a guessed path.
    EXPECT_EQ("", SimulatorEnumeratorImpl::directoryOf(0, "/opt/Quarrymoor"));
}

namespace {

// Runs stand-in simulator processes and an enumerator that polls quickly.
class SimulatorEnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        mRoot = fs::temp_directory_path() / ("kdx-sim-" + std::to_string(getpid()));
        fs::create_directories(mRoot / "work");
        fs::create_directories(mRoot / "elsewhere");
        // The path is resolved once the folders exist, as fs::canonical throws on a missing path.
        // A temporary directory reached through a symbolic link would otherwise differ from the
        // working directory the system reports for the stub.
        mRoot = fs::canonical(mRoot);
    }

    // The enumerator goes before the devices: its callback writes to mSeen, and the devices it
    // reported are deleted here. As mSeen is a set, a device reported many times is deleted once.
    void TearDown() override {
        stopSimulator();
        mEnumerator.reset();
        for (IDevice* device : mSeen) std::unique_ptr<IDevice> owned(device);
        fs::remove_all(mRoot);
    }

    // The short default periods keep the tests fast. The callback runs once within init itself,
    // which is why a test may expect one report as soon as this returns.
    void startEnumerator(SimulatorEnumerator::Timing timing = {50ms, 50ms}) {
        mEnumerator = std::make_unique<SimulatorEnumerator>(timing);
        mEnumerator->init([this](IDeviceEnumerator& enumerator) {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mReports;
            // The serials are replaced with each report, so mReported shows the latest one, while
            // mSeen keeps growing for the clean-up in TearDown.
            mReported.clear();
            enumerator.enumerateDevices([this](IDevice* device) {
                mSeen.insert(device);
                mReported.insert(IDevice::getSerialString(device));
            });
            mReportsChanged.notify_all();
        });
    }

    // The stand-in, started in mRoot/work so that its announcement belongs in mRoot.
    void startSimulator(const std::string& fsroot = "") {
        mPid = fork();
        ASSERT_GE(mPid, 0);
        if (mPid == 0) {
            const std::string dir = (mRoot / "work").string();
            // The child leaves through _exit, so the test program's exit handlers and buffered
            // output do not run a second time in the copy.
            if (chdir(dir.c_str()) != 0) _exit(126);
            if (fsroot.empty()) {
                execl(KDX_SIMULATOR_STUB, KDX_SIMULATOR_STUB, static_cast<char*>(nullptr));
            } else {
                execl(KDX_SIMULATOR_STUB, KDX_SIMULATOR_STUB, "--fsroot", fsroot.c_str(),
                      static_cast<char*>(nullptr));
            }
            // Reached when execl failed, since a successful one does not return.
            _exit(127);
        }
    }

    void stopSimulator() {
        // The guard makes a second call harmless, and keeps -1 away from kill, where it would
        // signal every process the user may signal.
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            // Reaping matters: a killed child stays in the process table as a zombie until it is
            // waited for.
            waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }

    static void write(const fs::path& file, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // when this returns.
        std::ofstream(file, std::ios::trunc) << text;
    }

    // The listed device with that serial, or null.
    IDevice* find(const std::string& serial) {
        IDevice* found = nullptr;
        mEnumerator->enumerateDevices([&](IDevice* device) {
            if (IDevice::getSerialString(device) == serial) found = device;
        });
        return found;
    }

    // Waits until a report lists the device (present) or no longer lists it.
    bool waitFor(const std::string& serial, bool present,
                 std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition is tested before waiting and its value is returned at the time-out.
        // Waiting for absence therefore succeeds at once for a serial not yet reported, so wait
        // for its presence first.
        return mReportsChanged.wait_for(lock, limit,
                                        [&] { return (mReported.count(serial) > 0) == present; });
    }

    int reports() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }

    fs::path mRoot;
    pid_t mPid = -1;
    std::unique_ptr<SimulatorEnumerator> mEnumerator;
    // Guards mReports, mReported and mSeen while the enumerator is running, as its callback need
    // not run on the test's thread.
    std::mutex mMutex;
    std::condition_variable mReportsChanged;
    int mReports = 0;
    std::set<std::string> mReported;
    // Devices handed over in any report, owned by the fixture and freed in TearDown.
    std::set<IDevice*> mSeen;
};

}  // namespace

TEST_F(SimulatorEnumeratorTest, AnnouncedSimulatorAppearsAndGoesAway) {
    enum Removal { EndProcess, RemoveFile, EmptyFile, MalformedFile };
    // The two places an announcement can lie are spread over the four ways of losing it, so each
    // place is tried twice.
    const struct {
        const char* name;
        Removal removal;
        bool byFsroot;
    } cases[] = {
        {"process ends", EndProcess, false},
        {"file removed", RemoveFile, true},
        {"file emptied", EmptyFile, false},
        {"file malformed", MalformedFile, true},
    };

    startEnumerator();
    EXPECT_EQ(1, reports());  // init reports at once, with nothing found

    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new serial each round, so that a leftover report from the round before cannot satisfy
        // the wait.
        const std::string serial = uniqueSerial(++index);
        const fs::path file = (c.byFsroot ? mRoot / "elsewhere" : mRoot) / "simulator.tmp";
        // The stamp is 600000 ms, ten minutes, old, far beyond the interval of 5000, and the file
        // is in place before the process starts.
        write(file, announcement(nowMs() - 600000,
                                 "5000#Sim watch " + serial + "/127.0.0.1:7809/" + serial + "\n"));
        startSimulator(c.byFsroot ? (mRoot / "elsewhere" / "fsroot/").string() : "");
        // Must stop the test on failure, because the device found next is used without a null
        // check.
        ASSERT_TRUE(waitFor(serial, true));
        IDevice* device = find(serial);
        EXPECT_STREQ("TCP/IP", device->getType());
        EXPECT_EQ("Sim watch " + serial, device->getDescription());
        EXPECT_STREQ("127.0.0.1:7809", device->getAddress());
        EXPECT_STREQ("", device->getDevice());
        EXPECT_STREQ("", device->getRemoteName());
        EXPECT_EQ(mEnumerator.get(), device->getEnumerator());

        // Several more polls: an old timestamp alone does not expire the announcement.
        std::this_thread::sleep_for(200ms);
        // About four polls at 50 ms have passed. Comparing pointers also shows that the device was
        // kept and not replaced by an equal one.
        EXPECT_EQ(device, find(serial));

        // One condition is taken away at a time: ending the process leaves its file in place, and
        // the file cases leave the process running.
        switch (c.removal) {
            case EndProcess:
                stopSimulator();
                break;
            case RemoveFile:
                fs::remove(file);
                break;
            case EmptyFile:
                write(file, "");
                break;
            case MalformedFile:
                write(file, "12345::5000#no address\n");
                break;
        }
        EXPECT_TRUE(waitFor(serial, false));
        EXPECT_EQ(nullptr, find(serial));
        // Brings the four cases back to the same state. After EndProcess the stop does nothing,
        // and removing a file already gone is no error.
        stopSimulator();
        fs::remove(file);
    }
}

TEST_F(SimulatorEnumeratorTest, MalformedAnnouncementsAreIgnored) {
    startEnumerator();
    const std::string serial = uniqueSerial(0);
    write(mRoot / "simulator.tmp", "no timestamp#Sim/127.0.0.1/" + serial + "\n");
    startSimulator();
    // 500 ms spans about ten polls, so the line was read and refused rather than not yet seen.
    EXPECT_FALSE(waitFor(serial, true, 500ms));

    // The same simulator is found once its announcement is put right.
    write(mRoot / "simulator.tmp",
          announcement(nowMs() - 600000, "5000#Sim/127.0.0.1/" + serial + "\r\n"));
    // The corrected line ends in "\r\n", so finding the serial also shows that the carriage return
    // is not taken as part of it.
    EXPECT_TRUE(waitFor(serial, true));
}

TEST_F(SimulatorEnumeratorTest, ReportedWithinThreeSecondsAtTheShippedPace) {
    startEnumerator(SimulatorEnumerator::Timing{});
    const std::string serial = uniqueSerial(0);
    write(mRoot / "simulator.tmp",
          announcement(nowMs() - 600000, "5000#Sim/127.0.0.1:7809/" + serial + "\n"));
    const auto start = std::chrono::steady_clock::now();
    startSimulator();
    // The limit leaves half a second above the three seconds for a slow machine.
    ASSERT_TRUE(waitFor(serial, true, 3500ms));
    // A poll a second, then a second's wait before the report.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
}

// The device simulator itself, started with one command, announces itself where the
// enumerator looks and takes its announcement away when it ends.
TEST_F(SimulatorEnumeratorTest, DeviceSimulatorIsFoundByItsSerial) {
    startEnumerator();
    const struct {
        const char* name;
        bool byFsroot;
    } cases[] = {{"beside its working directory", false}, {"beside its --fsroot folder", true}};
    // Starts above the indexes of the other tests in this process, so the first serial uses 11 and
    // none is shared.
    int index = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string serial = uniqueSerial(++index);
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        std::vector<std::string> arguments{"--serial", serial, "--port", std::to_string(port),
                                           "--name", "Sim " + serial};
        if (c.byFsroot) {
            arguments.insert(arguments.end(),
                             {"--fsroot", (mRoot / "elsewhere" / "fsroot/").string()});
        }
        lattice::test::SimulatorProcess simulator;
        ASSERT_TRUE(simulator.start(arguments, (mRoot / "work").string(),
                                    lattice::test::SimulatorProcess::Announce::Yes));
        const fs::path file = (c.byFsroot ? mRoot / "elsewhere" : mRoot) / "simulator.tmp";
        // The file has to be there as soon as start returns, before the enumerator is asked.
        EXPECT_TRUE(fs::exists(file));
        ASSERT_TRUE(waitFor(serial, true));
        IDevice* device = find(serial);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ("Sim " + serial, device->getDescription());
        EXPECT_EQ("127.0.0.1:" + std::to_string(port), device->getAddress());

        // An exit status of 0 shows an orderly end, after which the simulator must have removed
        // its own file.
        EXPECT_EQ(simulator.stop(), 0);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(waitFor(serial, false));
    }
}

TEST(DeviceSimulatorCommandLine, SerialsTheEnumeratorWouldRefuseAreRefused) {
    // Small letters, 17 characters and an empty serial: the same kinds of serial the announcement
    // parser turns down.
    for (const char* serial : {"abc1", "ABCDEFGHIJKLMNOPQ", ""}) {
        SCOPED_TRACE(serial);
        lattice::test::SimulatorProcess simulator;
        EXPECT_FALSE(simulator.start({"--no-announce", "--serial", serial, "--port", "7809"}));
        // The usage status tells a refused command line apart from a start that failed for another
        // reason.
        EXPECT_EQ(simulator.exitStatus(), lattice::peer::kExitUsage);
    }
}

// Started from a shell whose process id is 1 (a container's), the simulator serves: a parent
// of id 1 is the one it was started by, not the one an orphan is given.
TEST(DeviceSimulatorCommandLine, ServesUnderAParentOfIdOne) {
    // The simulator's standard output goes into this pipe, where the test looks for its ready
    // line.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const int port = lattice::test::freePort();
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    // The namespace is made in a forked process so the test program keeps its own. A plain unshare
    // needs privileges, so one with a user namespace is tried next; status 77 tells the test that
    // neither worked.
    if (outer == 0) {
        // Its child is process 1 of a namespace of its own, and the simulator's parent.
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
            ::_exit(77);
        const pid_t init = ::fork();
        if (init == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // This process is number 1 in the namespace, so the simulator sees 1 as its parent's
            // id. The death signal set above ends it with the outer process, and the kernel then
            // ends the rest of the namespace.
            const pid_t simulator = ::fork();
            if (simulator == 0) {
                ::dup2(out[1], STDOUT_FILENO);
                const std::string portText = std::to_string(port);
                ::execl(KDX_LATTICE_PEER, KDX_LATTICE_PEER, "--no-announce", "--transport",
                        "echo", "--serial", "QSIM0009", "--port", portText.c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(out[1]);
            // Waiting keeps process 1 alive as the parent for as long as the simulator runs.
            int status = 0;
            ::waitpid(simulator, &status, 0);
            ::_exit(0);
        }
        ::close(out[1]);
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(0);
    }
    ::close(out[1]);
    // The test and both helper processes close their write ends, so the pipe reports its end once
    // the simulator has gone.
    std::string seen;
    const auto deadline = lattice::test::SimulatorClock::now() + lattice::test::kSimulatorStartWait;
    bool ended = false;
    while (!ended && seen.find(lattice::peer::kReadyLine) == std::string::npos &&
           lattice::test::SimulatorClock::now() < deadline) {
        // The 50 ms limit lets the loop look at the deadline again even when the simulator prints
        // nothing.
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        // Reading one byte at a time stops the loop right at the ready line. End of file and an
        // error both count as ended.
        char c = 0;
        if (::read(out[0], &c, 1) != 1)
            ended = true;
        else
            seen += c;
    }
    ::close(out[0]);
    const bool ready = seen.find(lattice::peer::kReadyLine) != std::string::npos;
    if (ready) ::kill(outer, SIGKILL);  // its namespace, the simulator in it, ends with it
    int status = 0;
    ::waitpid(outer, &status, 0);
    // The status is read as an exit code just when the process exited by itself, which a killed
    // one did not.
    if (!ready && WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no process namespace of its own";
    EXPECT_TRUE(ready) << seen;
}
