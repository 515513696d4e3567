/*
 * Maps the environment numbers to names and base URLs through one table, which the stream
 * operators and the URL lookup share. The number is the index into that table, so it is
 * range-checked before each lookup. Hosts come from the settings and are checked before they
 * become part of a URL; an unusable host gives an empty URL, never a partial one.
 */
#include "legacy/webservice/ServiceType.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>

#include <array>
#include <cctype>
#include <istream>
#include <ostream>
#include <sstream>

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"

namespace Ravenmark {

namespace {

struct Environment {
    const char* name;
    const char* scheme;
    const char* port;  // "" for the scheme's own
};

// Row order must follow the values of ServiceType, because the value is the index: PARTNER is 3
// and finds the fourth row. The ten rows cover 0 to 9, and UNKNOWN, 10, lies just past the end.
constexpr std::array<Environment, 10> kEnvironments{{
    {"nightly", "http", ""},
    {"testing", "http", ""},
    {"production", "https", ""},
    {"partner", "https", ":4443"},
    {"preprod", "https", ""},
    {"localhost", "http", ":1417"},
    {"exttest", "http", ""},
    {"dev", "http", ""},
    {"cloudconnectivity", "http", ""},
    {"fieldtest", "http", ""},
}};

bool known(ServiceType type) { return type >= NIGHTLY && type < UNKNOWN; }

// A host name, an IPv4 address or a bracketed IPv6 address: a setting holding a path, a
// port or a user part would change more of the URL than its host.
bool isHost(const std::string& host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        // Checks the characters between the brackets only, not whether they form a valid address.
        // "[::1]" has size 5, so positions 1 to 3 are tested; "[]" was already refused by its
        // size.
        for (std::size_t i = 1; i + 1 < host.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(host[i]);
            if (!std::isxdigit(c) && c != ':' && c != '.') return false;
        }
        return true;
    }
    for (const char ch : host) {
        // The character functions are undefined for negative values, which a plain char above 127
        // may have.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != '.' && c != '-') return false;
    }
    return true;
}

}  // namespace

std::string getServerUrl(ServiceType type) {
    if (!known(type)) return "";
    const Environment& environment = kEnvironments[type];
    // The "localhost" default applies only when the setting is absent; a blank setting trims to
    // nothing and gives "" for LOCALHOST as well. With the default, http, localhost and :1417 are
    // joined into the URL.
    std::string host = Vellum::Settings::getSettings().get<std::string>(
        std::string("webServiceHosts.") + environment.name, type == LOCALHOST ? "localhost" : "");
    boost::algorithm::trim(host);
    if (host.empty()) return "";
    if (!isHost(host)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Ravenmark::getServerUrl: webServiceHosts.%s is not a host name: %s",
                     environment.name, host.c_str());
        return "";
    }
    return std::string(environment.scheme) + "://" + host + environment.port;
}

std::string getServiceTypeStr(ServiceType type) {
    std::ostringstream out;
    out << type;
    return out.str();
}

std::ostream& operator<<(std::ostream& out, ServiceType type) {
    return out << (known(type) ? kEnvironments[type].name : "unknown");
}

std::istream& operator>>(std::istream& in, ServiceType& type) {
    std::string word;
    in >> word;
    // Set before the search, so a failed read, which leaves the word empty, also ends as UNKNOWN.
    // The stream keeps its failure state for the caller to test.
    type = UNKNOWN;
    for (std::size_t i = 0; i < kEnvironments.size(); ++i) {
        if (word == kEnvironments[i].name) type = static_cast<ServiceType>(i);
    }
    return in;
}

}  // namespace Ravenmark
