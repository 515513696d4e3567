#pragma once

#include "core/kdx/ServerNode.h"

#include <iosfwd>
#include <string>

namespace KDX {

// "ConnectingDevices": the channel on which the progress of a connection reaches subscribed
// clients. It checks what is put and keeps nothing; the server publishes every accepted PUT.
class ConnectingDevices : public ServerNode<JsonBody> {
public:
    enum State {
        AboutToConnect = 0,
        FailedToConnect = 1,
        FinishConnect = 2,
        Disconnected = 3,
        Unknown = 4,
    };

    explicit ConnectingDevices(const Server* server);

protected:
    using ServerNode<JsonBody>::put;
    Response put(const ltjson::Json& body) override;
};

std::string toText(ConnectingDevices::State state);
// The exact text of one of the four states, else Unknown.
ConnectingDevices::State connectingStateFromText(const std::string& text);
std::ostream& operator<<(std::ostream& out, ConnectingDevices::State state);
std::istream& operator>>(std::istream& in, ConnectingDevices::State& state);

}  // namespace KDX
