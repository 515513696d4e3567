/*
 * Checks the text form of serial port settings in both directions: parse turns comma-separated
 * text into port, baud rate, data bits, parity, stop bits and flow control, and format writes such
 * text. Two tests go through a SerialDevice and parse its device text, so they also cover what the
 * device makes of its constructor arguments. parse answers with a string that is empty on success
 * and otherwise names the problem. The last test covers the splitting and case folding helpers
 * directly.
 */
#include "lattice/middleware/discovery/PortDescriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattice/middleware/discovery/SerialDevice.h"

using namespace lattice::device_discovery;

namespace {

// Data bits are a plain number so that a row can state the width itself, such as 16. The casts to
// and from the enumeration rely on its values being the widths.
struct Settings {
    std::uint32_t baud;
    int dataBits;
    LtSerialParity parity;
    LtSerialStopBits stopBits;
    LtSerialFlowControl flow;
};

constexpr LtSerialParity N = LT_SERIAL_PARITY_NONE;
constexpr LtSerialStopBits One = LT_SERIAL_STOP_BITS_ONE;
constexpr LtSerialFlowControl NoFlow = LT_SERIAL_FLOW_CONTROL_NONE;
// What a descriptor with nothing but a port means. One that stops early takes the remaining fields
// from here: "p,9600," still has 8 data bits, no parity, one stop bit and no flow control.
constexpr Settings kDefaults{115200, 8, N, One, NoFlow};

}  // namespace

// Descriptors as a caller writes them (blanks or commas between fields), read the way a serial
// device reads its own device text.
TEST(PortDescriptor, GrammarDefaultsAndErrors) {
    const struct {
        const char* descriptor;
        // A bad field is quoted as written, but a descriptor with too many fields is quoted whole,
        // in the device's comma form even if the caller wrote blanks.
        std::string error;  // empty: valid, with these settings
        // May be empty in a valid row: ",9600" has an empty first field and passes, while "" has
        // no field at all and is refused.
        std::string port;
        Settings settings;
    } cases[] = {
        {"/dev/ttyA", "", "/dev/ttyA", kDefaults},
        {"/dev/cu.x 9600 7 e 2 hw",
         "",
         "/dev/cu.x",
         {9600, 7, LT_SERIAL_PARITY_EVEN, LT_SERIAL_STOP_BITS_TWO,
          LT_SERIAL_FLOW_CONTROL_HARDWARE}},
        {"p,57600,8,n,1,xon/xoff", "", "p", {57600, 8, N, One, LT_SERIAL_FLOW_CONTROL_SOFTWARE}},
        {"p,1,5,Odd,1.5,Xon-Xoff",
         "",
         "p",
         {1, 5, LT_SERIAL_PARITY_ODD, LT_SERIAL_STOP_BITS_ONE_AND_HALF,
          LT_SERIAL_FLOW_CONTROL_SOFTWARE}},
        {"p,1,6,MARK,2,xonxoff",
         "",
         "p",
         {1, 6, LT_SERIAL_PARITY_MARK, LT_SERIAL_STOP_BITS_TWO, LT_SERIAL_FLOW_CONTROL_SOFTWARE}},
        {"p,1,8,space,1,Hardware",
         "",
         "p",
         {1, 8, LT_SERIAL_PARITY_SPACE, One, LT_SERIAL_FLOW_CONTROL_HARDWARE}},
        {"p,1,8,s,1,off", "", "p", {1, 8, LT_SERIAL_PARITY_SPACE, One, NoFlow}},
        {"p,1,8,M,1,NONE", "", "p", {1, 8, LT_SERIAL_PARITY_MARK, One, NoFlow}},
        // Widths some line carries pass the parser; the port layer opens only 5 to 8.
        {"p,9600,4", "", "p", {9600, 4, N, One, NoFlow}},
        {"p,9600,10", "", "p", {9600, 10, N, One, NoFlow}},
        {"p,9600,16", "", "p", {9600, 16, N, One, NoFlow}},
        // A trailing separator adds no field; an empty field reads as the number 0.
        {"p,9600,", "", "p", {9600, 8, N, One, NoFlow}},
        {"p 9600 ", "", "p", {9600, 8, N, One, NoFlow}},
        {"p,,8", "", "p", {0, 8, N, One, NoFlow}},
        {"p,4294967297", "", "p", {1, 8, N, One, NoFlow}},  // cut to 32 bits
        {",9600", "", "", {9600, 8, N, One, NoFlow}},

        {"", "Invalid port descriptor ''.", "", {}},
        {"p,1,8,N,1,NONE,x", "Invalid port descriptor 'p,1,8,N,1,NONE,x'.", "", {}},
        {"p 1 8 N 1 NONE x", "Invalid port descriptor 'p,1,8,N,1,NONE,x'.", "", {}},
        {"p,9600x", "Failed to convert baudrate '9600x' to unsigned integer.", "", {}},
        {"p,0x10", "Failed to convert baudrate '0x10' to unsigned integer.", "", {}},
        {"p,9600,eight", "Failed to convert dataBits 'eight' to unsigned integer.", "", {}},
        {"p,9600,3", "Value of databits member '3' is out of range.", "", {}},
        {"p,9600,12", "Value of databits member '12' is out of range.", "", {}},
        {"p,9600,8,Q", "Value of parity member has invalid value 'Q'.", "", {}},
        {"p,9600,8,none,1.50", "Value of stopBits member has invalid value '1.50'.", "", {}},
        {"p,9600,8,none,one", "Value of stopBits member has invalid value 'one'.", "", {}},
        {"p,9600,8,none,1,rts", "Value of flowControl member has invalid value 'rts'.", "", {}},
        // The first bad field is the one reported.
        {"p,x,99,Q", "Failed to convert baudrate 'x' to unsigned integer.", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptor);
        const SerialDevice device(c.descriptor);
        PortDescriptor parsed;
        // A marker to show that a failed parse leaves the port alone, even where the fault comes
        // late: in "p,9600,8,Q" the port and two numbers are good before the parity is refused.
        parsed.port = "untouched";
        EXPECT_EQ(c.error, PortDescriptor::parse(device.getDevice(), parsed));
        if (!c.error.empty()) {
            EXPECT_EQ("untouched", parsed.port);
            continue;
        }
        EXPECT_EQ(c.port, parsed.port);
        // An empty field is not a missing one: "p,,8" gives 0, not the 115200 default. 4294967297
        // is 2^32 + 1, so 1 is left in 32 bits.
        EXPECT_EQ(c.settings.baud, parsed.baudRate);
        EXPECT_EQ(c.settings.dataBits, static_cast<int>(parsed.dataBits));
        // A letter or the whole word is accepted in either case: "s" and "space" agree, as do "M"
        // and "MARK".
        EXPECT_EQ(c.settings.parity, parsed.parity);
        // Matched as text, not as a number, which is why "1.5" passes and "1.50" does not.
        EXPECT_EQ(c.settings.stopBits, parsed.stopBits);
        EXPECT_EQ(c.settings.flow, parsed.flowControl);
    }
}

// The spellings written from settings must be among those parse accepts. The rows include a baud
// rate of 0, which has to come back as 0 and not turn into the default.
TEST(PortDescriptor, SettingsWrittenAsADescriptorReadBack) {
    const Settings cases[] = {
        kDefaults,
        {9600, 7, LT_SERIAL_PARITY_EVEN, LT_SERIAL_STOP_BITS_TWO, LT_SERIAL_FLOW_CONTROL_HARDWARE},
        {512000, 5, LT_SERIAL_PARITY_SPACE, LT_SERIAL_STOP_BITS_ONE_AND_HALF,
         LT_SERIAL_FLOW_CONTROL_SOFTWARE},
        {0, 6, LT_SERIAL_PARITY_ODD, One, NoFlow},
    };
    for (const Settings& c : cases) {
        const SerialDevice device("/dev/ttyB", c.baud, static_cast<LtSerialDataBits>(c.dataBits),
                                  c.parity, c.stopBits, c.flow);
        SCOPED_TRACE(device.getDevice());
        PortDescriptor parsed;
        // The fields compared below mean nothing after a failed parse, so stop here.
        ASSERT_EQ("", PortDescriptor::parse(device.getDevice(), parsed));
        EXPECT_EQ("/dev/ttyB", parsed.port);
        EXPECT_EQ(c.baud, parsed.baudRate);
        EXPECT_EQ(c.dataBits, static_cast<int>(parsed.dataBits));
        EXPECT_EQ(c.parity, parsed.parity);
        EXPECT_EQ(c.stopBits, parsed.stopBits);
        EXPECT_EQ(c.flow, parsed.flowControl);
    }
    // Pins the exact text: the round trip above would still pass if writer and parser changed
    // their spelling together.
    EXPECT_EQ("/dev/ttyB,115200,8,N,1,NONE",
              PortDescriptor::format("/dev/ttyB", 115200, LT_SERIAL_DATA_BITS_8, N, One, NoFlow));
    // Settings outside the tables never index past them, and such a device opens nothing.
    const std::string odd = PortDescriptor::format(
        "p", 1, LT_SERIAL_DATA_BITS_8, static_cast<LtSerialParity>(5),
        static_cast<LtSerialStopBits>(3), static_cast<LtSerialFlowControl>(200));
    // Each setting without a spelling becomes "?". Baud rate and data bits are valid here, so the
    // parity is the first field parse can refuse.
    EXPECT_EQ("p,1,8,?,?,?", odd);
    PortDescriptor parsed;
    EXPECT_NE("", PortDescriptor::parse(odd, parsed));
}

// A separator ends a token, and what follows the last one counts only if it is not empty: "a,"
// gives one token, "a,," two, "," a single empty one and "" none. Descriptors rely on this for a
// trailing comma to add no field.
TEST(PortDescriptor, TokenizeAndCaseFolding) {
    const struct {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,b", {"a", "b"}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {"a,,", {"a", ""}},
        {",", {""}},
        {"", {}},
        {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.tokens, PortDescriptor::tokenize(c.text, ","));
    }
    // With no separators the text stays one token, comma included.
    EXPECT_EQ(std::vector<std::string>{"a,b"}, PortDescriptor::tokenize("a,b", ""));

    // Only ASCII letters change case. The bytes c3 84 and c3 a4 are the UTF-8 forms of one letter
    // in upper and lower case, and both come through as they were, while the Z or z next to them
    // is folded.
    EXPECT_EQ("xon/xoff 09 \xc3\x84z", PortDescriptor::tolower("XoN/XOFF 09 \xc3\x84Z"));
    EXPECT_EQ("XON/XOFF 09 \xc3\xa4Z", PortDescriptor::toupper("xOn/xoff 09 \xc3\xa4z"));
}
