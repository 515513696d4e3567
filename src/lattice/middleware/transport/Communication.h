#pragma once

#include <cstdint>

#include "platform/ltport/LtPort.h"

namespace lattice {

class CommAdapter;
class ICommServer;

// The only way the rest of the system makes and frees communication adapters. Listening
// sockets without an explicit address bind to the configured bind address (loopback unless
// the setting latticeBindAddress names another).
class Communication {
public:
    static ICommServer* createTcpIpServerInterface(std::uint16_t port);
    // address: IPv4 in network byte order.
    static ICommServer* createTcpIpServerInterface(std::uint32_t address, std::uint16_t port);
    static CommAdapter* createTcpIpClientInterface();
    static void freeTcpIpServerInterface(ICommServer* server);
    static CommAdapter* createUdpIpInterface(std::uint16_t port);
    static CommAdapter* createUdpIpInterface(std::uint32_t address, std::uint16_t port);
    // Defined beside the serial adapter. Null when the port cannot be opened.
    static CommAdapter* createSerialInterface(const char* path, std::uint32_t baudRate,
                                              LtSerialDataBits dataBits, LtSerialParity parity,
                                              LtSerialStopBits stopBits,
                                              LtSerialFlowControl flowControl);
    // Each drops the creator's reference; null is ignored.
    static void freeTcpIpClientInterface(CommAdapter* adapter);
    static void freeUdpIpInterface(CommAdapter* adapter);
    static void freeSerialInterface(CommAdapter* adapter);

    // The address listening sockets bind to by default, in network byte order; set from the
    // configuration when the middleware comes up. An unusable text logs an error naming the
    // setting and keeps loopback.
    static void setBindAddress(const char* text);
    static std::uint32_t getBindAddress();
    static bool isBoundToLoopback();
};

}  // namespace lattice
