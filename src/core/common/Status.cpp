/*
 * Turns a status code into the text of its enumerator for streams and strings. Both public
 * functions end up in the one lookup, `getStatus` by way of the stream operator, so they give the
 * same text for a code. The lookup keeps no state and returns string literals, so its result needs
 * no freeing and stays valid for the whole run.
 */
#include "core/common/Status.h"

#include <ostream>
#include <sstream>

namespace KDX {

namespace {

// Matches the exact number, not its hundreds class: 404 gives "NOT_FOUND", while 418 has no case
// and gives "UNKNOWN" rather than the name of 400. The texts repeat the enumerator names letter
// for letter, so renaming an enumerator means changing its text too.
const char* statusName(Status status) {
    // There is no `default` label, which lets a compiler that checks switches over enumerations
    // warn when a new enumerator has no case here.
    switch (status) {
        // A status of zero has a name of its own, so a zero-initialised value prints as this and
        // not as "UNKNOWN".
        case CUSTOM_STATUS:
            return "CUSTOM_STATUS";
        case CONTINUE:
            return "CONTINUE";
        case SWITCHING:
            return "SWITCHING";
        case PROCESSING:
            return "PROCESSING";
        case OK:
            return "OK";
        case CREATED:
            return "CREATED";
        case ACCEPTED:
            return "ACCEPTED";
        case NOT_AUTHORITATIVE:
            return "NOT_AUTHORITATIVE";
        case NO_CONTENT:
            return "NO_CONTENT";
        case RESET:
            return "RESET";
        case PARTIAL:
            return "PARTIAL";
        case MULTI_STATUS:
            return "MULTI_STATUS";
        case ALREADY_REPORTED:
            return "ALREADY_REPORTED";
        case MULTIPLE_CHOICES:
            return "MULTIPLE_CHOICES";
        case MOVED_PERMANENTLY:
            return "MOVED_PERMANENTLY";
        case MOVED_TEMPORARILY:
            return "MOVED_TEMPORARILY";
        case SEE_OTHER:
            return "SEE_OTHER";
        case NOT_MODIFIED:
            return "NOT_MODIFIED";
        case USE_PROXY:
            return "USE_PROXY";
        case TEMPORARY_REDIRECT:
            return "TEMPORARY_REDIRECT";
        case BAD_REQUEST:
            return "BAD_REQUEST";
        case UNAUTHORIZED:
            return "UNAUTHORIZED";
        case PAYMENT_REQUIRED:
            return "PAYMENT_REQUIRED";
        case FORBIDDEN:
            return "FORBIDDEN";
        case NOT_FOUND:
            return "NOT_FOUND";
        case BAD_METHOD:
            return "BAD_METHOD";
        case NOT_ACCEPTABLE:
            return "NOT_ACCEPTABLE";
        case PROXY_AUTH_REQUIRED:
            return "PROXY_AUTH_REQUIRED";
        case REQUEST_TIMEOUT:
            return "REQUEST_TIMEOUT";
        case CONFLICT:
            return "CONFLICT";
        case GONE:
            return "GONE";
        case LENGTH_REQUIRED:
            return "LENGTH_REQUIRED";
        case PRECOND_FAILED:
            return "PRECOND_FAILED";
        case REQUEST_TOO_LARGE:
            return "REQUEST_TOO_LARGE";
        case REQUEST_URL_TOO_LARGE:
            return "REQUEST_URL_TOO_LARGE";
        case UNSUPPORTED_MEDIA_TYPE:
            return "UNSUPPORTED_MEDIA_TYPE";
        case RANGE_NOT_SATISFIABLE:
            return "RANGE_NOT_SATISFIABLE";
        case EXPECTATION_FAILED:
            return "EXPECTATION_FAILED";
        case AUTH_TIMEOUT:
            return "AUTH_TIMEOUT";
        case UNPROCESSABLE_ENTITY:
            return "UNPROCESSABLE_ENTITY";
        case LOCKED:
            return "LOCKED";
        case FAILED_DEPENDENCY:
            return "FAILED_DEPENDENCY";
        case UPGRADE_REQUIRED:
            return "UPGRADE_REQUIRED";
        case PRECONDITION_REQUIRED:
            return "PRECONDITION_REQUIRED";
        case TOO_MANY_REQUESTS:
            return "TOO_MANY_REQUESTS";
        case REQUEST_HEADER_FIELDS_TOO_LARGE:
            return "REQUEST_HEADER_FIELDS_TOO_LARGE";
        case NO_RESPONSE:
            return "NO_RESPONSE";
        case INTERNAL_SERVER_ERROR:
            return "INTERNAL_SERVER_ERROR";
        case NOT_IMPLEMENTED:
            return "NOT_IMPLEMENTED";
        case BAD_GATEWAY:
            return "BAD_GATEWAY";
        case SERVICE_UNAVAILABLE:
            return "SERVICE_UNAVAILABLE";
        case GATEWAY_TIMEOUT:
            return "GATEWAY_TIMEOUT";
        case BAD_VERSION:
            return "BAD_VERSION";
        case INSUFFICIENT_STORAGE:
            return "INSUFFICIENT_STORAGE";
    }
    // Reached by numbers outside the enumeration, which the type is able to hold.
    return "UNKNOWN";
}

}  // namespace

// Without this overload an unscoped enumeration would convert to an integer and print as 404
// instead of "NOT_FOUND". Code that wants the number in a stream has to cast the status to an
// integer type first.
std::ostream& operator<<(std::ostream& stream, const Status& status) {
    return stream << statusName(status);
}

// Goes through the operator above instead of calling the lookup itself, so a change to the printed
// form reaches both.
std::string getStatus(const Status& status) {
    std::ostringstream text;
    text << status;
    return text.str();
}

}  // namespace KDX
