/*
 * Lets an HTTP status travel in a Boost error code: the category turns the number into text, and
 * httpErrorCategory() hands out the shared instance.
 */
#include "legacy/webservice/HttpErrorCategory.h"

namespace Tether {

// RVKConn::makeReturnCode recognises HTTP failures by comparing this text, so under another name
// their statuses would end in its fallback 500.
const char* HttpErrorCategory::name() const noexcept { return "HTTP"; }

std::string HttpErrorCategory::message(int status) const {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "HTTP status " + std::to_string(status);
    }
}

const boost::system::error_category& httpErrorCategory() {
    // Boost tells categories apart by address by default, so one instance has to serve all
    // callers; a local static is built once, on first use, even with several threads.
    static const HttpErrorCategory category;
    return category;
}

}  // namespace Tether
