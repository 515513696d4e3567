#pragma once

// Lets a test that writes a frame in pieces make sure the other end has read each piece before
// the next goes out, so the pieces cannot be joined again on the way.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace lattice::test {

// Bytes the other end of a loopback TCP connection has received and not yet read; -1 when the
// kernel's table does not list the connection.
inline long unreadAtOtherEnd(int fd) {
    sockaddr_in own{};
    sockaddr_in other{};
    socklen_t length = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        return -1;
    }
    length = sizeof other;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&other), &length) != 0) {
        return -1;
    }
    std::FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) {
        return -1;
    }
    long unread = -1;
    char line[512];
    std::fgets(line, sizeof line, table);  // the column names
    while (unread < 0 && std::fgets(line, sizeof line, table) != nullptr) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long txQueue = 0, rxQueue = 0;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &txQueue, &rxQueue) == 7 &&
            localPort == ntohs(other.sin_port) && remotePort == ntohs(own.sin_port)) {
            unread = static_cast<long>(rxQueue);
        }
    }
    std::fclose(table);
    return unread;
}

// Waits up to five seconds until the other end has read all that was sent to it.
inline bool waitUntilOtherEndHasRead(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (unreadAtOtherEnd(fd) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace lattice::test
