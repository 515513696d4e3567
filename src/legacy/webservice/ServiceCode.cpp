/*
 * Converts between raw integers, service codes and reported statuses with plain switches that hold
 * no state. Integers from the connection come in through filterServiceCode, and
 * webResultToStatusCode narrows a code further for reporting.
 */
#include "legacy/webservice/ServiceCode.h"

#include <ostream>

namespace Tether {

std::ostream& operator<<(std::ostream& out, ServiceCode code) {
    // Without a default branch the compiler can warn when a new enumerator has no name here.
    switch (code) {
        case ServiceRunning:
            return out << "ServiceRunning";
        case ServiceDataUpdated:
            return out << "ServiceDataUpdated";
        case ServiceOk:
            return out << "ServiceOk";
        case ServiceAccepted:
            return out << "ServiceAccepted";
        case ServiceInvalidData:
            return out << "ServiceInvalidData";
        case ServiceNotAuthorized:
            return out << "ServiceNotAuthorized";
        case ServiceForbidden:
            return out << "ServiceForbidden";
        case ServiceNotFound:
            return out << "ServiceNotFound";
        case ServiceTimeout:
            return out << "ServiceTimeout";
        case ServiceConflict:
            return out << "ServiceConflict";
        case ServiceFailed:
            return out << "ServiceFailed";
        case ServiceInternalServerError:
            return out << "ServiceInternalServerError";
        case ServiceNotImplemented:
            return out << "ServiceNotImplemented";
        case ServiceBadGateway:
            return out << "ServiceBadGateway";
        case ServiceNotAvailable:
            return out << "ServiceNotAvailable";
        case ServiceGatewayTimeout:
            return out << "ServiceGatewayTimeout";
    }
    return out;
}

ServiceCode filterServiceCode(int code) {
    // A new enumerator needs its own case here, or it is turned into ServiceFailed. The value 1
    // has none, so it comes out as 417, just as 418 does; 417 itself keeps its value through the
    // default branch.
    switch (code) {
        case 0:
        case 200:
        case 202:
        case 400:
        case 401:
        case 403:
        case 404:
        case 408:
        case 409:
        case 500:
        case 501:
        case 502:
        case 503:
        case 504:
            return static_cast<ServiceCode>(code);
        default:
            return ServiceFailed;
    }
}

int webResultToStatusCode(ServiceCode code) {
    switch (code) {
        case ServiceDataUpdated:
        case ServiceOk:
            return 200;
        case ServiceInvalidData:
        case ServiceNotAuthorized:
        case ServiceNotFound:
        case ServiceTimeout:
        case ServiceNotImplemented:
        case ServiceNotAvailable:
            return code;
        // Codes with a meaning of their own are lost here: ServiceRunning, ServiceAccepted,
        // ServiceForbidden and ServiceConflict become 500 too.
        default:
            return 500;
    }
}

}  // namespace Tether
