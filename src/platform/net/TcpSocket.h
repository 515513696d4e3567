#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace platform {

// One IPv4 TCP endpoint as the resolver gave it.
struct TcpEndpoint {
    std::uint32_t address = 0;  // network byte order
    std::uint16_t port = 0;
    // The texts it was resolved from.
    std::string host;
    std::string service;
};

// The IPv4 TCP endpoints of a numeric address as it stands, or of a name (preferring addresses
// of the families configured on this machine). False with the resolver's message when there is
// none.
bool resolveTcp4(const std::string& host, const std::string& service,
                 std::vector<TcpEndpoint>& endpoints, std::string& error);

// A TCP connection that several threads use at once: the protocol stack's thread reads and the
// task threads write (blocking) while another thread may test or close it. Closing wakes a
// read or write that waits in another thread and never lets the number be reused under it.
class TcpSocket {
public:
    enum class ConnectState { Pending, Connected, Failed };
    enum class Peek { Data, Idle, Closed, Failed };

    // Starts a connect to the endpoints, tried in order, without waiting. Null with the reason
    // when no socket can be made at all.
    static std::shared_ptr<TcpSocket> startConnect(std::vector<TcpEndpoint> endpoints,
                                                   std::string& error);
    // A connect that waits at most `timeout`; null with the reason on failure.
    static std::shared_ptr<TcpSocket> connect(const std::string& address, std::uint16_t port,
                                              std::chrono::milliseconds timeout,
                                              std::string& error);

    explicit TcpSocket(int fd);
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Moves a started connect on without waiting; a failed endpoint passes to the next one.
    ConnectState pollConnect(std::string& error);

    bool isOpen() const;
    // Idempotent. False with the reason when the system refused to close.
    bool close(std::string* error = nullptr);

    // Sends every byte, waiting while the peer's window is full. `sent` counts what went.
    bool writeAll(const std::uint8_t* data, std::size_t length, std::size_t& sent,
                  std::string& error);
    // How many bytes wait to be read; false when the socket is closed or failed.
    bool available(std::size_t& count, std::string& error);
    // Takes up to `capacity` bytes that are already there, never waits.
    bool receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& received,
                 std::string& error);
    // Looks at one byte without taking it and without waiting: data, nothing yet on a live
    // connection, an orderly close by the peer, or another failure.
    Peek peek(std::size_t& count, std::string& error);
    // Waits until bytes (or the peer's close) can be read; false after the timeout.
    bool waitReadable(std::chrono::milliseconds timeout);

private:
    mutable std::shared_mutex mLock;  // shared by every use, exclusive to release the number
    int mFd;
    bool mConnecting = false;
    std::vector<TcpEndpoint> mEndpoints;
    std::size_t mNextEndpoint = 0;
};

// A listening TCP socket that accepts without waiting.
class TcpListener {
public:
    // One report per step that failed ("open", "set_option", "non_blocking", "bind", "listen");
    // the following steps are still tried.
    using StepError = void (*)(void* context, const char* step, const std::string& error);

    // Listens on `address` (dotted IPv4); port 0 takes a free one.
    TcpListener(const std::string& address, std::uint16_t port, int backlog, StepError onError,
                void* context);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    bool isListening() const { return mListening; }
    // The port it listens on; 0 when it does not.
    std::uint16_t localPort() const;
    // A client that already waits; null with the reason otherwise.
    std::shared_ptr<TcpSocket> accept(std::string& error);
    // Waits until a client waits; false after the timeout.
    bool waitAcceptable(std::chrono::milliseconds timeout);

private:
    int mFd = -1;
    bool mListening = false;
};

}  // namespace platform
