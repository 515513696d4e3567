/*
 * Names request types for logs and watches over the duty to answer: a request that dies pending,
 * or is marked handled without being pending, is logged as an error but not stopped.
 */
#include "lattice/middleware/protocol/Request.h"

#include "platform/ltport/LtPort.h"

namespace lattice {

const char* getRequestTypeShortName(std::uint8_t type) {
    // The order must follow RequestType. Marks are not masked off here: 0x14, a subscribe with a
    // mark, yields "?", so pass getType().
    constexpr const char* kNames[] = {"GET",  "PUT",  "POST", "DEL", "SUBS",
                                      "UNSU", "GETR", "RELR", "NTFY"};
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "?";
}

Request::~Request() {
    if (mKind == KIND_PENDING && gSystemEventEnabled[API][ERR]) {
        LtSystemEvent(API, ERR,
                      "Request error: St=%u,LocalRes=%u LocalCliId=%u, ReqType=%u, ReqId=%u",
                      static_cast<unsigned>(mKind), mResourceId.getLocalResourceId(),
                      mClientId.getLocalClientId(), static_cast<unsigned>(getType()),
                      static_cast<unsigned>(mRequestId));
    }
}

void Request::setHandled() {
    if (mKind != KIND_PENDING && gSystemEventEnabled[API][ERR]) {
        LtSystemEvent(API, ERR, "setHandled: %s: res=%u, cli=%u@lt=%u",
                      mKind == KIND_HANDLED ? "already handled" : "not owner",
                      mResourceId.getLocalResourceId(), mClientId.getLocalClientId(),
                      mClientId.getLatticeId());
    }
    // Set even after a report, which keeps the destructor silent.
    mKind = KIND_HANDLED;
}

}  // namespace lattice
