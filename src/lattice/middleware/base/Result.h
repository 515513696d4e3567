#pragma once

#include <cstdint>

namespace lattice {

// HTTP-like status number of the middleware. The numbers travel in frames and reach callers
// as they are: never renumber them.
using Result = std::uint32_t;

constexpr Result kContinue = 100;
constexpr Result kOk = 200;
constexpr Result kCreated = 201;
constexpr Result kAccepted = 202;
constexpr Result kNoContent = 204;
constexpr Result kBadRequest = 400;
constexpr Result kUnauthorized = 401;
constexpr Result kForbidden = 403;
constexpr Result kNotFound = 404;
constexpr Result kNotAcceptable = 406;
constexpr Result kRequestTimeout = 408;
constexpr Result kConflict = 409;
constexpr Result kGone = 410;
constexpr Result kTooLarge = 413;
constexpr Result kUriTooLong = 414;
constexpr Result kNotSatisfiable = 416;
constexpr Result kLocked = 423;
constexpr Result kUpgradeRequired = 426;
constexpr Result kTooManyRequests = 429;
constexpr Result kNoResponse = 444;
constexpr Result kInternalError = 500;
constexpr Result kNotImplemented = 501;
constexpr Result kBadGateway = 502;
constexpr Result kUnavailable = 503;
constexpr Result kGatewayTimeout = 504;
constexpr Result kVersionNotSupported = 505;
constexpr Result kNoRoom = 507;

// Done now (OK) or taken on to be answered later (ACCEPTED).
constexpr bool isSuccess(Result result) { return result == kOk || result == kAccepted; }

// The name of a result code ("HTTP_CODE_OK"), "UNKNOWN" for codes without one.
const char* getResultString(Result result);

}  // namespace lattice
