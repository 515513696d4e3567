/*
 * Turns web-service operations into result codes. An operation builds its URI, sends the request
 * through the base connection and returns 200, or catches a TetherException and lets
 * handleException log it and makeReturnCode map it. Answers of binary requests are received into
 * local variables first, so a failure part way leaves the caller's arguments alone. URIs pass
 * through maskAppKey before they are logged, as they may carry the application key.
 */
#include "legacy/webservice/RVKConn.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "core/common/DebugLog.h"
#include "legacy/webservice/LogMask.h"
#include "legacy/webservice/TetherException.h"

namespace Tether {

namespace {

// The generic codes the connection itself sets mean what they meant where the service began,
// not what the host's error table says for those numbers (on Linux 60 is "Device not a
// stream"); other codes are named by their category.
std::string errorText(const boost::system::error_code& error) {
    // Categories are told apart by name here and in makeReturnCode, which maps the same three
    // generic numbers; a new one needs an entry in both.
    if (std::strcmp(error.category().name(), "generic") == 0) {
        switch (error.value()) {
            case 60:
                return "Operation timed out";
            case 61:
                return "Connection refused";
            case 100:
                return "Stream error outside the POSIX domain";
            default:
                break;
        }
    }
    return error.message();
}

}  // namespace

RVKConn::RVKConn() { setContentType("application/json"); }

RVKConn::~RVKConn() = default;

std::string RVKConn::buildParameters() const {
    // The "?" stays even without a key, so callers can append further parameters that start with
    // "&".
    return mAppKey.empty() ? "?" : "?appkey=" + mAppKey;
}

std::string RVKConn::buildURI(const std::string& path) const {
    if (path.find("http") != std::string::npos) return path;
    std::string uri = (!path.empty() && path.front() == '/') ? path : "/" + path;
    return uri + buildParameters();
}

std::string RVKConn::encodeParameter(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // A plain char may be signed, and a byte such as 0xC3 would then reach the format as a
        // negative number; unsigned, it gives "%C3".
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            // Room for "%", two hex digits and the terminating zero.
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// The category decides first, as the same number means different things: 60 is a time-out only
// when generic. A category other than these two gives 500.
int RVKConn::makeReturnCode(const boost::system::error_code& error) {
    const int value = error.value();
    if (std::strcmp(error.category().name(), "HTTP") == 0) {
        switch (value) {
            case 200:
            case 201:
                // Created counts as plain success, so callers need to test for 200 only, while 202
                // keeps its own code.
                return 200;
            case 202:
            case 400:
            case 401:
            case 403:
            case 404:
            case 409:
            case 500:
            case 501:
            case 502:
            case 503:
            case 504:
                return value;
            default:
                // Statuses outside the list, such as 304 or 405, are reported as 500.
                return 500;
        }
    }
    if (std::strcmp(error.category().name(), "generic") == 0) {
        if (value == 60) return 408;
        if (value == 61 || value == 100) return 503;
    }
    return 500;
}

int RVKConn::handleException(const TetherException& exception) {
    const boost::system::error_code& error = exception.code();
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s, return code %d (%s)", "handleException",
                 error.value(), errorText(error).c_str());
    return makeReturnCode(error);
}

int RVKConn::downloadFile(const std::string& uri, Bytes& data, std::uint32_t& length) {
    try {
        const std::string url =
            uri.find("http") != std::string::npos ? uri : combineURL(getBaseUrl(), buildURI(uri));
        Bytes received;
        std::uint32_t receivedLength = 0;
        getBinaryFullPath(url, received, receivedLength);
        data = std::move(received);
        length = receivedLength;
        return 200;
    } catch (const TetherException& e) {
        return handleException(e);
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "RVKConn::downloadFile unknown file download error for %s",
                     maskAppKey(uri).c_str());
        return 500;
    }
}

int RVKConn::getFirmwareInfo(const std::string& firmwareId, std::string& out) {
    try {
        out = get(buildURI("/devices/" + firmwareId), OptionSet());
        return 200;
    } catch (const TetherException& e) {
        return handleException(e);
    }
}

int RVKConn::getFirmwareVersion(const std::string& model, const std::string& hwVersion,
                                const std::string& maxVersion, bool kof, std::string& out) {
    // buildParameters supplies the "?", so it must come before the "&" parameters. Model "A B",
    // hardware "1.0", key "K" and no maximum give
    // "/devices/A%20B/1.0?appkey=K&maxfirmwareversion=9.9.9".
    std::string path = "/devices/" + encodeParameter(model) + "/" + hwVersion + buildParameters() +
                       "&maxfirmwareversion=" + (maxVersion.empty() ? "9.9.9" : maxVersion);
    if (kof) path += "&isKofFirmware=true";
    try {
        // Goes to get directly, because buildURI would append the parameters a second time.
        out = get(path, OptionSet());
        return 200;
    } catch (const TetherException& e) {
        return handleException(e);
    }
}

int RVKConn::getFirmwareService(const std::string& uri, const std::string& payload,
                                std::string& out) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "RVKConn::getFirmwareService() called.");
    const std::string built = buildURI(uri);
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "%s, from URI %s", "getFirmwareService",
                 maskAppKey(built).c_str());
    try {
        std::string answer = requestWithPayload(built, payload, "application/json", "SEARCH");
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "output: \n%s", answer.c_str());
        // Moved only after the trace line above has used the text.
        out = std::move(answer);
        return 200;
    } catch (const TetherException& e) {
        return handleException(e);
    }
}

int RVKConn::getFirmwareService(const std::string& uri, const std::string& payload, Bytes& data,
                                std::uint32_t& length) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "RVKConn::getFirmwareService() called.");
    const std::string built = buildURI(uri);
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "%s, from URI %s", "getFirmwareService",
                 maskAppKey(built).c_str());
    try {
        Bytes received;
        std::uint32_t receivedLength = 0;
        binaryRequestWithPayload(built, received, receivedLength, payload, "application/json",
                                 "SEARCH");
        data = std::move(received);
        length = receivedLength;
        return 200;
    } catch (const TetherException& e) {
        // Logged as an error here, in addition to the informational line from handleException.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "TetherException: %s",
                     errorText(e.code()).c_str());
        return handleException(e);
    }
}

int RVKConn::getStatus(const std::string& uri, std::string& out) {
    // Built outside the try block so that the same URI, key included, is both logged in masked
    // form and requested.
    const std::string built = buildURI(uri);
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "%s, from URI %s", "getStatus",
                 maskAppKey(built).c_str());
    try {
        out = get(built, OptionSet());
        return 200;
    } catch (const TetherException& e) {
        return handleException(e);
    }
}

int RVKConn::getAcceptedRequestStatus(const std::string& uri, std::string& out) {
    try {
        // No buildURI here, so neither a leading slash nor the key is added; a caller that needs
        // them must put them in the URI.
        out = get(uri, OptionSet());
        return 200;
    } catch (const TetherException& e) {
        return handleException(e);
    }
}

}  // namespace Tether
