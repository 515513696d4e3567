#pragma once

#include <iosfwd>
#include <string>

namespace Ravenmark {

// The web service's environments. 10 (and any value outside the list) names none: a web
// service made for an explicit URL carries it.
enum ServiceType : int {
    NIGHTLY = 0,
    TESTING = 1,
    PRODUCTION = 2,
    PARTNER = 3,
    PREPROD = 4,
    LOCALHOST = 5,
    EXTTEST = 6,
    DEV = 7,
    CLOUDCONNECTIVITY = 8,
    FIELDTEST = 9,
    UNKNOWN = 10,
};

// The environment's base URL: its scheme, the host that VellumSettings.xml gives it under
// "webServiceHosts.<name>" and its port. The remote environments have no host unless one is
// configured, so nothing unconfigured is ever contacted: their URL is then "". "localhost"
// defaults to the host "localhost".
std::string getServerUrl(ServiceType type);
// The environment's name, as operator<< writes it.
std::string getServiceTypeStr(ServiceType type);

std::ostream& operator<<(std::ostream& out, ServiceType type);
// Reads one blank-delimited word; a word that is not exactly a name gives UNKNOWN.
std::istream& operator>>(std::istream& in, ServiceType& type);

}  // namespace Ravenmark
