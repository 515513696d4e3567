#include "core/kdx/Access.h"

namespace KDX {

Access::Verdict Access::take(const Callback& requester, const Callback& owner, Place place,
                             bool booking) {
    // An owner whose answering object is gone would answer 500 for good: a new one takes over.
    if (place == Place::At && owner.expired()) return Verdict::Release;
    if (!requester.hasRequester()) {
        // A node or subscription of the service takes its name and everything below it from
        // any client; the service's own names stay as they are. One that a client's request
        // made takes that client's names only: another open connection's stay its own.
        if (owner.hasRequester() && place != Place::Above) {
            if (requester.onBehalfOfAnother(owner) && !owner.requesterGone()) {
                return Verdict::Refuse;
            }
            return Verdict::Release;
        }
        return place == Place::At ? Verdict::Refuse : Verdict::Allow;
    }
    if (place == Place::At) return Verdict::Refuse;
    // One client's names never sit above or below another's: a DEL or a close of one would
    // release the other's, and requests would reach the wrong one. A booking takes no place in
    // the server's own tree either; a subscription or a claim lies below the node that made it.
    if (requester.sameRequester(owner)) return Verdict::Allow;
    if (booking || place == Place::Below || owner.hasRequester()) return Verdict::Refuse;
    return Verdict::Allow;
}

Access::Verdict Access::request(const Callback& requester, CallType method, const Callback& owner,
                                Place place, bool listener) {
    if (!requester.hasRequester() || requester.sameRequester(owner)) return Verdict::Allow;
    // The server's own node goes only by the service's own road.
    if (method == DEL && owner.permanent()) return Verdict::Refuse;
    if (!owner.hasRequester() || owner.requesterGone()) return Verdict::Allow;
    // Another open connection's name: events reach its listener only from the service, and a
    // DEL at, above or below the name would release it.
    if (listener && place != Place::Below) return Verdict::Refuse;
    return method == DEL ? Verdict::Refuse : Verdict::Allow;
}

}  // namespace KDX
