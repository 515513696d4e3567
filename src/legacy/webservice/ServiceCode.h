#pragma once

#include <iosfwd>

namespace Tether {

// Results of the web service's queries, as HTTP-like codes; only ServiceOk is success.
enum ServiceCode : int {
    ServiceRunning = 0,
    ServiceDataUpdated = 1,
    ServiceOk = 200,
    ServiceAccepted = 202,
    ServiceInvalidData = 400,
    ServiceNotAuthorized = 401,
    ServiceForbidden = 403,
    ServiceNotFound = 404,
    ServiceTimeout = 408,
    ServiceConflict = 409,
    ServiceFailed = 417,
    ServiceInternalServerError = 500,
    ServiceNotImplemented = 501,
    ServiceBadGateway = 502,
    ServiceNotAvailable = 503,
    ServiceGatewayTimeout = 504,
};

// The name; nothing for a value outside the list.
std::ostream& operator<<(std::ostream& out, ServiceCode code);

// The codes a query hands on: the listed ones pass, every other becomes ServiceFailed.
ServiceCode filterServiceCode(int code);

// A status for the code: 1 and 200 give 200, 400, 401, 404, 408, 501 and 503 themselves,
// every other 500.
int webResultToStatusCode(ServiceCode code);

}  // namespace Tether
