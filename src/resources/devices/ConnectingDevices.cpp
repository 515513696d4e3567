/*
 * Checks the progress reports put on a connection channel and turns the four connection states
 * into text and back. put answers OK or BAD_REQUEST and stores nothing; it shares its state lookup
 * with the stream operator that reads.
 */
#include "resources/devices/ConnectingDevices.h"

#include <istream>
#include <ostream>

namespace KDX {
namespace {

// The position is the enum value: a new state needs its text there and the bound 4 raised in
// toText and connectingStateFromText.
const char* const kTexts[] = {"AboutToConnect", "FailedToConnect", "FinishConnect", "Disconnected"};

}  // namespace

ConnectingDevices::ConnectingDevices(const Server* server)
    : ServerNode("ConnectingDevices", server) {}

Response ConnectingDevices::put(const ltjson::Json& body) {
    const std::string& serial = body["Serial"].string_value();
    const std::string& address = body["Address"].string_value();
    // Either a serial or an address is enough to name the device.
    if (serial.empty() && address.empty()) return Response(BAD_REQUEST, {}, {}, {});
    if (connectingStateFromText(body["State"].string_value()) == Unknown) {
        return Response(BAD_REQUEST, {}, {}, {});
    }
    return Response(OK, {}, {}, {});
}

std::string toText(ConnectingDevices::State state) {
    const auto value = static_cast<unsigned>(state);
    return value < 4 ? kTexts[value] : "Unknown";
}

ConnectingDevices::State connectingStateFromText(const std::string& text) {
    for (unsigned value = 0; value < 4; ++value) {
        if (text == kTexts[value]) return static_cast<ConnectingDevices::State>(value);
    }
    return ConnectingDevices::Unknown;
}

std::ostream& operator<<(std::ostream& out, ConnectingDevices::State state) {
    return out << toText(state);
}

std::istream& operator>>(std::istream& in, ConnectingDevices::State& state) {
    std::string word;
    in >> word;
    state = connectingStateFromText(word);
    return in;
}

}  // namespace KDX
