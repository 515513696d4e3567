/*
 * Turns result codes and request types into text for logs, and watches that a request is handled
 * exactly once. A request counts as open while its kind is KIND_PENDING; setHandled() closes it,
 * and the destructor reports one that was never closed. Both checks only log: they neither answer
 * the client nor stop the caller.
 */
#include "lattice/middleware/Request.h"

#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

struct ResultName {
    std::uint16_t code;
    const char* name;
};

// Searched from front to back by getResultString(), so a new code can be added in any place; the
// numeric order only helps the reader.
constexpr ResultName kResultNames[] = {
    {100, "HTTP_CODE_CONTINUE"},
    {101, "HTTP_CODE_SWITCHING"},
    {102, "HTTP_CODE_PROCESSING"},
    {200, "HTTP_CODE_OK"},
    {201, "HTTP_CODE_CREATED"},
    {202, "HTTP_CODE_ACCEPTED"},
    {203, "HTTP_CODE_NOT_AUTHORITATIVE"},
    {204, "HTTP_CODE_NO_CONTENT"},
    {205, "HTTP_CODE_RESET"},
    {206, "HTTP_CODE_PARTIAL"},
    {207, "HTTP_CODE_MULTI_STATUS"},
    {208, "HTTP_CODE_ALREADY_REPORTED"},
    {300, "HTTP_CODE_MULTIPLE_CHOISES"},
    {301, "HTTP_CODE_MOVED_PERMANENTLY"},
    {302, "HTTP_CODE_MOVED_TEMPORARILY"},
    {303, "HTTP_CODE_SEE_OTHER"},
    {304, "HTTP_CODE_NOT_MODIFIED"},
    {305, "HTTP_CODE_USE_PROXY"},
    {307, "HTTP_CODE_TEMPORARY_REDIRECT"},
    {400, "HTTP_CODE_BAD_REQUEST"},
    {401, "HTTP_CODE_UNAUTHORIZED"},
    {402, "HTTP_CODE_PAYMENT_REQUIRED"},
    {403, "HTTP_CODE_FORBIDDEN"},
    {404, "HTTP_CODE_NOT_FOUND"},
    {405, "HTTP_CODE_BAD_METHOD"},
    {406, "HTTP_CODE_NOT_ACCEPTABLE"},
    {407, "HTTP_CODE_PROXY_AUTH_REQUIRED"},
    {408, "HTTP_CODE_REQUEST_TIMEOUT"},
    {409, "HTTP_CODE_CONFLICT"},
    {410, "HTTP_CODE_GONE"},
    {411, "HTTP_CODE_LENGTH_REQUIRED"},
    {412, "HTTP_CODE_PRECOND_FAILED"},
    {413, "HTTP_CODE_REQUEST_TOO_LARGE"},
    {414, "HTTP_CODE_REQUEST_URL_TOO_LARGE"},
    {415, "HTTP_CODE_UNSUPPORTED_MEDIA_TYPE"},
    {416, "HTTP_CODE_RANGE_NOT_SATISFIABLE"},
    {417, "HTTP_CODE_EXPECTATION_FAILED"},
    {419, "HTTP_CODE_AUTH_TIMEOUT"},
    {422, "HTTP_CODE_UNPROCESSABLE_ENTITY"},
    {423, "HTTP_CODE_LOCKED"},
    {424, "HTTP_CODE_FAILED_DEPENDENCY"},
    {426, "HTTP_CODE_UPGRADE_REQUIRED"},
    {428, "HTTP_CODE_PRECONDITION_REQUIRED"},
    {429, "HTTP_CODE_TOO_MANY_REQUESTS"},
    {431, "HTTP_CODE_REQUEST_HEADER_FIELDS_TOO_LARGE"},
    {444, "HTTP_CODE_NO_RESPONSE"},
    {500, "HTTP_CODE_INTERNAL_SERVER_ERROR"},
    {501, "HTTP_CODE_NOT_IMPLEMENTED"},
    {502, "HTTP_CODE_BAD_GATEWAY"},
    {503, "HTTP_CODE_SERVICE_UNAVAILABLE"},
    {504, "HTTP_CODE_GATEWAY_TIMEOUT"},
    {505, "HTTP_CODE_BAD_VERSION"},
    {507, "HTTP_CODE_INSUFFICIENT_STORAGE"},
};

}  // namespace

// Returns a string literal, never null, so the result can go straight into a format string and
// need not be freed. For example 404 gives "HTTP_CODE_NOT_FOUND", while 418, which has no entry,
// gives "UNKNOWN".
const char* getResultString(std::uint32_t result) {
    for (const ResultName& entry : kResultNames) {
        if (entry.code == result) {
            return entry.name;
        }
    }
    return "UNKNOWN";
}

const char* getRequestTypeShortName(std::uint8_t type) {
    // Indexed by the request type, so the order must follow the RequestType values: 3 is
    // REQUEST_DELETE and gives "DEL".
    constexpr const char* kNames[] = {"GET",  "PUT",  "POST", "DEL", "SUBS",
                                      "UNSU", "GETR", "RELR", "NTFY"};
    // Expects the bare type without flag bits. The nine names cover 0 to 8; a type byte of 0x41, a
    // PUT with the unrouted flag, is out of range and gives "?".
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "?";
}

Request::~Request() {
    // Still pending here means that setHandled() was not called during the request's life. The
    // enabled flag is tested first, so the arguments are not gathered when this event is switched
    // off.
    if (mKind == KIND_PENDING && gSystemEventEnabled[API][ERR]) {
        LtSystemEvent(API, ERR,
                      "Request error: St=%u,LocalRes=%u LocalCliId=%u, ReqType=%u, ReqId=%u",
                      static_cast<unsigned>(mKind), mResourceId.getLocalResourceId(),
                      mClientId.getLocalClientId(), static_cast<unsigned>(getType()),
                      static_cast<unsigned>(mRequestId));
    }
}

void Request::setHandled() {
    // A kind other than pending is a misuse by the caller: either a second call for the same
    // request, or a call on an object that does not own the pending request.
    if (mKind != KIND_PENDING && gSystemEventEnabled[API][ERR]) {
        LtSystemEvent(API, ERR, "setHandled: %s: res=%u, cli=%u@lt=%u",
                      mKind == KIND_HANDLED ? "already handled" : "not owner",
                      mResourceId.getLocalResourceId(), mClientId.getLocalClientId(),
                      mClientId.getLatticeId());
    }
    // Set whatever the kind was before, so a further call is logged as "already handled" and the
    // destructor stays silent.
    mKind = KIND_HANDLED;
}

}  // namespace lattice
