#pragma once

// Runs the device simulator (LatticePeerNode.h) as a process of its own for a test: started
// with its arguments, ready once it printed its ready line, ended by PID at the latest when the
// object goes. A test that dies takes its simulator with it (the simulator watches its parent).
//
//   lattice::test::SimulatorProcess simulator;
//   ASSERT_TRUE(simulator.start({"--serial", "SIMX1", "--port", std::to_string(port),
//                                "--fsroot", dir + "/fsroot/"}));
//
// KDX_LATTICE_PEER names the program (tests/sim/CMakeLists.txt defines it for the test target
// that depends on the simulator).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "LatticePeerNode.h"
#include "FreePort.h"

namespace lattice::test {

using SimulatorClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSimulatorStartWait{30000};

using testsupport::freePort;

// One run of the simulator: started with its arguments, ready once it printed its ready line,
// ended by PID in teardown at the latest.
class SimulatorProcess {
public:
    SimulatorProcess() = default;
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;
    ~SimulatorProcess() { stop(); }

    // Whether the run announces itself, so that device discovery (of any process on this
    // machine, other tests' too) finds it; only tests of discovery ask for it.
    enum class Announce { No, Yes };

    // workingDirectory, when given, is where it runs: the parent of that folder receives its
    // announcement unless --fsroot names another place.
    bool start(const std::vector<std::string>& arguments, const std::string& workingDirectory = "",
               Announce announce = Announce::No) {
        stop();
        std::vector<std::string> all{KDX_LATTICE_PEER};
        all.insert(all.end(), arguments.begin(), arguments.end());
        if (announce == Announce::No &&
            std::find(all.begin(), all.end(), "--no-announce") == all.end()) {
            all.push_back("--no-announce");
        }
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        const bool ready = mPid > 0 && readReadyLine(out[0]);
        ::close(out[0]);
        if (!ready) {
            mExitStatus = stop();
        }
        return ready;
    }

    bool running() const { return mPid > 0; }
    int pid() const { return mPid; }

    void signal(int number) {
        if (mPid > 0) {
            ::kill(mPid, number);
        }
    }

    void kill() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            reap(std::chrono::milliseconds(5000));
        }
    }

    // SIGTERM, then SIGKILL when it has not ended within twenty seconds (a clean exit on a
    // busy machine can take a few; only a peer that hangs waits them all). Answers the exit code
    // (128 + signal when killed), -1 when nothing ran.
    int stop() {
        if (mPid <= 0) {
            return -1;
        }
        ::kill(mPid, SIGTERM);
        ::kill(mPid, SIGCONT);  // a stopped peer takes its SIGTERM only once continued
        if (!reap(std::chrono::milliseconds(20000))) {
            ::kill(mPid, SIGKILL);
            reap(std::chrono::milliseconds(5000));
        }
        return mExitStatus;
    }

    int exitStatus() const { return mExitStatus; }
    // What it printed up to its ready line (the "PTY <path>" line of the pty transport).
    const std::string& output() const { return mOutput; }

private:
    bool readReadyLine(int fd) {
        std::string& seen = mOutput;
        seen.clear();
        const auto deadline = SimulatorClock::now() + kSimulatorStartWait;
        while (SimulatorClock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char c = 0;
                if (::read(fd, &c, 1) != 1) {
                    return false;  // ended before it was ready
                }
                seen += c;
                if (seen.find(peer::kReadyLine) != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    }

    bool reap(std::chrono::milliseconds limit) {
        const auto deadline = SimulatorClock::now() + limit;
        while (true) {
            int status = 0;
            const pid_t done = ::waitpid(mPid, &status, WNOHANG);
            if (done == mPid || done < 0) {
                mExitStatus = WIFEXITED(status)     ? WEXITSTATUS(status)
                              : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                    : -1;
                mPid = -1;
                return true;
            }
            if (SimulatorClock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    pid_t mPid = -1;
    int mExitStatus = -1;
    std::string mOutput;
};

}  // namespace lattice::test
