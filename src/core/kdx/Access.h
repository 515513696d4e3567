#pragma once

#include "core/kdx/CallType.h"
#include "core/kdx/Callback.h"

namespace KDX {

// Who may act on a name, decided in one place: from the requester (a client connection, or the
// service itself when its callback carries no requester), the owner of the name that the
// request meets (a client, a node or subscription of the service, a device's node), where that
// name lies and what the request does.
class Access {
public:
    // Where the owner's name lies from the name the request addresses.
    enum class Place { At, Above, Below };
    enum class Verdict {
        Allow,
        Refuse,
        // The owner gives its name up to the requester.
        Release,
    };

    // Taking a location that meets an owner's name. A booking is a client's name of its own. A
    // name of the service's that a client's request made (Callback::setOnBehalfOf) is refused
    // at or above another open connection's name.
    static Verdict take(const Callback& requester, const Callback& owner, Place place,
                        bool booking);
    // A request on its way to an owner, or for a DEL also meeting an owner below its name. A
    // listener is an owner's subscription location.
    static Verdict request(const Callback& requester, CallType method, const Callback& owner,
                           Place place, bool listener);
};

}  // namespace KDX
