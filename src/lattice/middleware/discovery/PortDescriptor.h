#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ltport/LtPort.h"

namespace lattice::device_discovery {

// A serial port and its line settings as one text:
//   port[,baud[,dataBits[,parity[,stopBits[,flowControl]]]]]
// Absent fields take 115200 baud, 8 data bits, no parity, one stop bit, no flow control.
struct PortDescriptor {
    std::string port;
    std::uint32_t baudRate = 115200;
    LtSerialDataBits dataBits = LT_SERIAL_DATA_BITS_8;
    LtSerialParity parity = LT_SERIAL_PARITY_NONE;
    LtSerialStopBits stopBits = LT_SERIAL_STOP_BITS_ONE;
    LtSerialFlowControl flowControl = LT_SERIAL_FLOW_CONTROL_NONE;

    // Reads a descriptor whose fields are separated by ","; answers the error text, empty on
    // success (out is then filled). Stops at the first bad field.
    static std::string parse(const std::string& text, PortDescriptor& out);
    // The descriptor that parse reads back to the same settings, for example
    // "port,115200,8,N,1,NONE". A setting outside its table is written as "?", which parse
    // refuses.
    static std::string format(const char* port, std::uint32_t baudRate, LtSerialDataBits dataBits,
                              LtSerialParity parity, LtSerialStopBits stopBits,
                              LtSerialFlowControl flowControl);

    // Splits at any of the separator characters. Empty fields between separators and before a
    // leading one are kept; a trailing separator adds none; an empty text gives none.
    static std::vector<std::string> tokenize(const std::string& text,
                                             const std::string& separators);
    // ASCII letters only; other bytes stay.
    static std::string tolower(const std::string& text);
    static std::string toupper(const std::string& text);
};

}  // namespace lattice::device_discovery
