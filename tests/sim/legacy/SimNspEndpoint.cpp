/*
 * Connects a simulated device to a loopback TCP socket, either as listener or as client, on one
 * background thread. Both ways end in the same serve loop, which writes the device's unasked
 * packets, feeds received bytes to the device and writes back its answers. One connection is
 * served at a time. The waits are cut into short intervals so that the thread soon sees a stop or
 * drop flag set by another thread.
 */
#include "SimNspEndpoint.h"

#include "platform/net/TcpSocket.h"

#include <string>

namespace legacysim {

SimNspEndpoint::SimNspEndpoint(SimLink& device, std::chrono::milliseconds checkInterval)
    : mDevice(device), mCheckInterval(checkInterval) {}

SimNspEndpoint::~SimNspEndpoint() { stop(); }

// Ends any earlier run first. The port is read back from the listener, so that mPort holds the one
// really bound when 0 was asked for.
bool SimNspEndpoint::listen(std::uint16_t port) {
    stop();
    mListener = std::make_unique<platform::TcpListener>("127.0.0.1", port, 3, nullptr, nullptr);
    if (!mListener->isListening()) {
        mListener.reset();
        return false;
    }
    mPort = mListener->localPort();
    mRunning = true;
    mThread = std::thread(&SimNspEndpoint::runListener, this);
    return true;
}

void SimNspEndpoint::connectTo(std::uint16_t port) {
    stop();
    mPort = port;
    mRunning = true;
    mThread = std::thread(&SimNspEndpoint::runClient, this);
}

void SimNspEndpoint::stop() {
    mRunning = false;
    // The thread uses the listener, so it has to be joined before the listener is released.
    // Calling stop again does no harm.
    if (mThread.joinable()) mThread.join();
    mListener.reset();
}

void SimNspEndpoint::dropConnection() {
    // Without a connection the request is ignored, so that it does not end a later one.
    if (mConnected) mDrop = true;
}

void SimNspEndpoint::runListener() {
    while (mRunning) {
        // The wait ends after one interval without a client, which lets the loop look at mRunning
        // again.
        if (!mListener->waitAcceptable(mCheckInterval)) continue;
        std::string error;
        if (std::shared_ptr<platform::TcpSocket> client = mListener->accept(error)) serve(client);
    }
}

void SimNspEndpoint::runClient() {
    while (mRunning) {
        std::string error;
        // An attempt may take ten intervals, one second for an interval of 100 ms, and stop can
        // wait that long for the thread.
        std::shared_ptr<platform::TcpSocket> socket =
            platform::TcpSocket::connect("127.0.0.1", mPort, mCheckInterval * 10, error);
        if (socket) {
            serve(socket);
            continue;
        }
        // Nobody listens yet: the connect failed at once, so wait before the next try.
        const auto until = std::chrono::steady_clock::now() + mCheckInterval;
        // Sleeps in steps of a millisecond, so that a stop need not wait for the whole interval.
        while (mRunning && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SimNspEndpoint::serve(const std::shared_ptr<platform::TcpSocket>& socket) {
    // Half a packet left from the previous connection would otherwise be joined to the first bytes
    // of this one.
    mDevice.resetLink();
    ++mConnections;
    mConnected = true;
    mDrop = false;
    std::uint8_t buffer[2048];
    // The exchange clears the drop flag as it reads it, so one call ends one connection.
    while (mRunning && !mDrop.exchange(false)) {
        std::string error;
        // Fetched once a round, so on a quiet link an unasked packet waits for about one interval
        // at most.
        const Bytes unasked = mDevice.takeOutgoing();
        std::size_t written = 0;
        if (!unasked.empty() && !socket->writeAll(unasked.data(), unasked.size(), written, error))
            break;
        if (!socket->waitReadable(mCheckInterval)) continue;
        std::size_t received = 0;
        if (!socket->receive(buffer, sizeof buffer, received, error)) break;
        // Reading nothing does not by itself mean the end: peek tells a closed or failed socket
        // from one that has no data yet.
        if (received == 0) {
            std::size_t count = 0;
            const platform::TcpSocket::Peek peek = socket->peek(count, error);
            if (peek == platform::TcpSocket::Peek::Closed ||
                peek == platform::TcpSocket::Peek::Failed)
                break;
            continue;
        }
        const Bytes answer = mDevice.receive(buffer, received);
        std::size_t sent = 0;
        if (!answer.empty() && !socket->writeAll(answer.data(), answer.size(), sent, error)) break;
    }
    mConnected = false;
    socket->close();
}

}  // namespace legacysim
