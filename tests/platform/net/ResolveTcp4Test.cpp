#include "platform/net/TcpSocket.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What an offline laptop sees: a connection to the loopback, by number and by name. 0 when
// every step works, else the number of the step that failed.
int connectOverLoopback() {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        std::vector<platform::TcpEndpoint> endpoints;
        std::string error;
        if (!platform::resolveTcp4(host, "7074", endpoints, error)) return 1;
        if (endpoints.empty() || endpoints.front().port != 7074) return 2;
    }
    platform::TcpListener listener("127.0.0.1", 0, 3, nullptr, nullptr);
    if (!listener.isListening()) return 3;
    std::vector<platform::TcpEndpoint> endpoints;
    std::string error;
    if (!platform::resolveTcp4("127.0.0.1", std::to_string(listener.localPort()), endpoints,
                               error))
        return 4;
    const auto socket = platform::TcpSocket::startConnect(endpoints, error);
    if (!socket) return 5;
    if (!listener.waitAcceptable(10s) || !listener.accept(error)) return 6;
    return 0;
}

constexpr int kNoNamespace = 77;

// Runs the check in a child that has a network namespace of its own with only the loopback up.
int inLoopbackOnlyNamespace() {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // A user namespace is only needed without root; it is also refused where a runtime has
        // a thread of its own in the child.
        const int user = ::geteuid() == 0 ? 0 : CLONE_NEWUSER;
        if (::unshare(user | CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) ::_exit(kNoNamespace);
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) ::_exit(kNoNamespace);
        ::close(fd);
        ::_exit(connectOverLoopback());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(ResolveTcp4, LoopbackReachedByNumberAndByName) {
    EXPECT_EQ(0, connectOverLoopback());
}

TEST(ResolveTcp4, LoopbackReachedWhenItIsTheOnlyInterface) {
    const int result = inLoopbackOnlyNamespace();
    if (result == kNoNamespace) GTEST_SKIP() << "this machine gives no private network namespace";
    EXPECT_EQ(0, result);
}
