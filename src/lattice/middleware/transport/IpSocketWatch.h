#pragma once

#include "lattice/middleware/transport/IpReceiver.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

// What the IP receiver keeps of one owner of one socket (a TCP or UDP socket): the socket-set
// bookkeeping of that socket, and the owner's handling of errors and readable data. The owner
// holds one as a member and registers it, not itself, with the receiver.
template <typename Socket>
class IpSocketWatch final : public IpReceiver::IClient {
public:
    // Called on the receiver thread, as the receiver calls its clients.
    class IOwner {
    public:
        virtual void error() = 0;
        virtual bool receive() = 0;

    protected:
        ~IOwner() = default;
    };

    // socket: the owner's socket, read each time the receiver asks.
    IpSocketWatch(IOwner& owner, Socket* const& socket) : mOwner(owner), mSocket(socket) {}
    IpSocketWatch(const IpSocketWatch&) = delete;
    IpSocketWatch& operator=(const IpSocketWatch&) = delete;

    // Registers with the process's receiver: false when there is none or it is full.
    bool start() {
        IpReceiver* receiver = IpReceiver::getInstance();
        return receiver != nullptr && receiver->add(*this);
    }
    // Unregisters: false when there is no receiver or the socket was not watched. Once it
    // returns, the owner is called no more.
    bool stop() {
        IpReceiver* receiver = IpReceiver::getInstance();
        return receiver != nullptr && receiver->remove(*this);
    }

    void addTo(LtIpSocketSet& set) override { add(set, mSocket); }
    void removeFrom(LtIpSocketSet& set) override { remove(set, mSocket); }
    bool checkError(const LtIpSocketSet& set) override { return hasError(set, mSocket); }
    void error() override { mOwner.error(); }
    bool checkData(const LtIpSocketSet& set) override { return hasData(set, mSocket); }
    bool receive() override { return mOwner.receive(); }

private:
    static void add(LtIpSocketSet& set, LtTcpSocket* socket) { set.addIPv4TcpSocket(socket); }
    static void add(LtIpSocketSet& set, LtUdpSocket* socket) { set.addIPv4UdpSocket(socket); }
    static void remove(LtIpSocketSet& set, LtTcpSocket* socket) { set.removeIPv4TcpSocket(socket); }
    static void remove(LtIpSocketSet& set, LtUdpSocket* socket) { set.removeIPv4UdpSocket(socket); }
    static bool hasError(const LtIpSocketSet& set, LtTcpSocket* socket) {
        return set.hasErrorIPv4TcpSocket(socket);
    }
    static bool hasError(const LtIpSocketSet& set, LtUdpSocket* socket) {
        return set.hasErrorIPv4UdpSocket(socket);
    }
    static bool hasData(const LtIpSocketSet& set, LtTcpSocket* socket) {
        return set.hasDataIPv4TcpSocket(socket);
    }
    static bool hasData(const LtIpSocketSet& set, LtUdpSocket* socket) {
        return set.hasDataIPv4UdpSocket(socket);
    }

    IOwner& mOwner;
    Socket* const& mSocket;
};

}  // namespace lattice
