/*
 * Defines the status codes as an unscoped enumeration over a 64-bit unsigned integer, together
 * with two ways to get a code's name as text. The fixed underlying type is what allows a number
 * without an enumerator to be stored and compared. Being unscoped, the enumerators convert to
 * integers implicitly and their names lie directly in the namespace.
 */
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace KDX {

// HTTP-like status of every request, response and event. Any number may be stored; only the
// enumerated ones have names.
enum Status : std::uint64_t {
    // Zero is also what a value-initialised `Status` holds.
    CUSTOM_STATUS = 0,
    CONTINUE = 100,
    SWITCHING = 101,
    PROCESSING = 102,
    OK = 200,
    CREATED = 201,
    ACCEPTED = 202,
    NOT_AUTHORITATIVE = 203,
    NO_CONTENT = 204,
    RESET = 205,
    PARTIAL = 206,
    MULTI_STATUS = 207,
    ALREADY_REPORTED = 208,
    MULTIPLE_CHOICES = 300,
    MOVED_PERMANENTLY = 301,
    MOVED_TEMPORARILY = 302,
    SEE_OTHER = 303,
    NOT_MODIFIED = 304,
    USE_PROXY = 305,
    TEMPORARY_REDIRECT = 307,
    BAD_REQUEST = 400,
    UNAUTHORIZED = 401,
    PAYMENT_REQUIRED = 402,
    FORBIDDEN = 403,
    NOT_FOUND = 404,
    BAD_METHOD = 405,
    NOT_ACCEPTABLE = 406,
    PROXY_AUTH_REQUIRED = 407,
    REQUEST_TIMEOUT = 408,
    CONFLICT = 409,
    GONE = 410,
    LENGTH_REQUIRED = 411,
    PRECOND_FAILED = 412,
    REQUEST_TOO_LARGE = 413,
    REQUEST_URL_TOO_LARGE = 414,
    UNSUPPORTED_MEDIA_TYPE = 415,
    RANGE_NOT_SATISFIABLE = 416,
    EXPECTATION_FAILED = 417,
    // This code and 444 below are not in the standard HTTP registry.
    AUTH_TIMEOUT = 419,
    UNPROCESSABLE_ENTITY = 422,
    LOCKED = 423,
    FAILED_DEPENDENCY = 424,
    UPGRADE_REQUIRED = 426,
    PRECONDITION_REQUIRED = 428,
    TOO_MANY_REQUESTS = 429,
    REQUEST_HEADER_FIELDS_TOO_LARGE = 431,
    NO_RESPONSE = 444,
    INTERNAL_SERVER_ERROR = 500,
    NOT_IMPLEMENTED = 501,
    BAD_GATEWAY = 502,
    SERVICE_UNAVAILABLE = 503,
    GATEWAY_TIMEOUT = 504,
    BAD_VERSION = 505,
    INSUFFICIENT_STORAGE = 507,
};

// Writes the status name, or "UNKNOWN" for a code without one.
std::ostream& operator<<(std::ostream& stream, const Status& status);

// The same text as the stream operator, as a string.
std::string getStatus(const Status& status);

}  // namespace KDX
