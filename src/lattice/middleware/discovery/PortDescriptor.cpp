/*
 * Converts serial line settings between their text form and the port layer's enums. Reading splits
 * the text at commas, then checks the fields from left to right, each one only if it is present,
 * so that missing trailing fields keep the struct's defaults. Writing puts out all six fields,
 * taking the last three from tables. The two directions are coupled: a spelling put into a table
 * must also be one that parse accepts.
 */
#include "lattice/middleware/discovery/PortDescriptor.h"

#include <cstdlib>
#include <iterator>
#include <utility>

namespace lattice::device_discovery {

namespace {

// Port, baud rate, data bits, parity, stop bits and flow control.
constexpr std::size_t kMaxFields = 6;
// These three tables are indexed by the numeric value of the port layer's enums, so their order
// must follow the numbering of those enums.
const char PARITY_CHAR[] = {'N', 'O', 'E', 'M', 'S'};
const char* const STOPBIT_STR[] = {"1", "1.5", "2"};
const char* const FLOWCONTROL_STR[] = {"NONE", "XON/XOFF", "HW"};

// What strtoul reads from the whole token, cut to 32 bits; false when anything is left over.
bool toUnsigned(const std::string& token, std::uint32_t& value) {
    const char* begin = token.c_str();
    char* end = nullptr;
    const unsigned long number = std::strtoul(begin, &end, 10);
    // strtoul stops at the first character it cannot use: for "96x" end is begin + 2 while the
    // size is 3, so the token is refused.
    if (end != begin + token.size()) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

// Takes the table by reference so that sizeof sees the whole array; a pointer parameter would lose
// its length. With PARITY_CHAR, index 2 gives "E" and index 5 gives "?".
template <typename Table>
std::string entryOf(const Table& table, unsigned index) {
    if (index >= sizeof table / sizeof table[0]) return "?";
    return std::string(1, table[index]);
}

// The table arrives as a pointer here, so the caller has to pass its length.
std::string textOf(const char* const* table, std::size_t size, unsigned index) {
    return index < size ? table[index] : "?";
}

}  // namespace

// For "port,9600,7,e" there are four tokens: baud rate 9600, 7 data bits and even parity are set,
// while stop bits and flow control keep their defaults.
std::string PortDescriptor::parse(const std::string& text, PortDescriptor& out) {
    const std::vector<std::string> tokens = tokenize(text, ",");
    // An empty text gives no token and seven fields give too many; both are refused. A trailing
    // comma adds no token, so "port,9600," reads like "port,9600".
    if (tokens.empty() || tokens.size() > kMaxFields) {
        return "Invalid port descriptor '" + text + "'.";
    }
    // Filled on the side and moved to out only at the end, so a bad field leaves the caller's
    // settings as they were.
    PortDescriptor result;
    result.port = tokens[0];

    if (tokens.size() > 1 && !toUnsigned(tokens[1], result.baudRate)) {
        return "Failed to convert baudrate '" + tokens[1] + "' to unsigned integer.";
    }
    if (tokens.size() > 2) {
        std::uint32_t bits = 0;
        if (!toUnsigned(tokens[2], bits)) {
            return "Failed to convert dataBits '" + tokens[2] + "' to unsigned integer.";
        }
        // The parser takes every width some line can carry; the port layer opens 5 to 8.
        if (!((bits >= 4 && bits <= 10) || bits == 16)) {
            return "Value of databits member '" + tokens[2] + "' is out of range.";
        }
        // The width itself serves as the enum's number, which is also what format writes back.
        result.dataBits = static_cast<LtSerialDataBits>(bits);
    }
    if (tokens.size() > 3) {
        // Inside this struct the name means the member below, not the C function. Only the
        // comparison uses the upper-case copy; the error text quotes the field as it was written.
        const std::string parity = toupper(tokens[3]);
        if (parity == "N" || parity == "NONE") {
            result.parity = LT_SERIAL_PARITY_NONE;
        } else if (parity == "O" || parity == "ODD") {
            result.parity = LT_SERIAL_PARITY_ODD;
        } else if (parity == "E" || parity == "EVEN") {
            result.parity = LT_SERIAL_PARITY_EVEN;
        } else if (parity == "M" || parity == "MARK") {
            result.parity = LT_SERIAL_PARITY_MARK;
        } else if (parity == "S" || parity == "SPACE") {
            result.parity = LT_SERIAL_PARITY_SPACE;
        } else {
            return "Value of parity member has invalid value '" + tokens[3] + "'.";
        }
    }
    if (tokens.size() > 4) {
        // Compared as written: "1.50" is not one and a half.
        const std::string& stopBits = tokens[4];
        if (stopBits == "1") {
            result.stopBits = LT_SERIAL_STOP_BITS_ONE;
        } else if (stopBits == "1.5") {
            result.stopBits = LT_SERIAL_STOP_BITS_ONE_AND_HALF;
        } else if (stopBits == "2") {
            result.stopBits = LT_SERIAL_STOP_BITS_TWO;
        } else {
            return "Value of stopBits member has invalid value '" + stopBits + "'.";
        }
    }
    if (tokens.size() > 5) {
        const std::string flow = toupper(tokens[5]);
        if (flow == "OFF" || flow == "NONE") {
            result.flowControl = LT_SERIAL_FLOW_CONTROL_NONE;
        } else if (flow == "XONXOFF" || flow == "XON-XOFF" || flow == "XON/XOFF") {
            result.flowControl = LT_SERIAL_FLOW_CONTROL_SOFTWARE;
        } else if (flow == "HW" || flow == "HARDWARE") {
            result.flowControl = LT_SERIAL_FLOW_CONTROL_HARDWARE;
        } else {
            return "Value of flowControl member has invalid value '" + tokens[5] + "'.";
        }
    }
    out = std::move(result);
    return {};
}

// A null port becomes an empty first field, so the text then starts with a comma and the other
// fields keep their places.
std::string PortDescriptor::format(const char* port, std::uint32_t baudRate,
                                   LtSerialDataBits dataBits, LtSerialParity parity,
                                   LtSerialStopBits stopBits, LtSerialFlowControl flowControl) {
    std::string text = port != nullptr ? port : "";
    text += "," + std::to_string(baudRate);
    text += "," + std::to_string(static_cast<unsigned>(dataBits));
    text += "," + entryOf(PARITY_CHAR, parity);
    text += "," + textOf(STOPBIT_STR, std::size(STOPBIT_STR), stopBits);
    text += "," + textOf(FLOWCONTROL_STR, std::size(FLOWCONTROL_STR), flowControl);
    return text;
}

// With "," the text "a,,b" gives "a" from position 0, an empty token from position 2, and "b" as
// the rest after the loop. For "a," the position reaches the end of the text, so no rest is added.
// Without separators the whole text is one token.
std::vector<std::string> PortDescriptor::tokenize(const std::string& text,
                                                  const std::string& separators) {
    std::vector<std::string> tokens;
    std::size_t position = 0;
    while (position < text.size() && !separators.empty()) {
        const std::size_t found = text.find_first_of(separators, position);
        if (found == std::string::npos) break;
        tokens.push_back(text.substr(position, found - position));
        position = found + separators.size();
    }
    if (position < text.size()) {
        tokens.push_back(text.substr(position));
    }
    return tokens;
}

std::string PortDescriptor::tolower(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

// The explicit range check keeps the result independent of the locale; "Xon/Xoff" becomes
// "XON/XOFF".
std::string PortDescriptor::toupper(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

}  // namespace lattice::device_discovery
