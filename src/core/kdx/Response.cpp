/*
 * Builds the answers that handlers return and turns them into JSON text. The factories start from
 * an empty Response and fill it through post or error, which replace the whole object, so no text
 * or deferred answer set earlier survives. Serialising reads only the status and the three texts;
 * a deferred answer plays no part in it.
 */
#include "core/kdx/Response.h"

#include "core/common/Json.h"
#include "core/kdx/Exception.h"

namespace KDX {

const char* const kContentType = "application/json";

void Response::post(Status status, const std::string& location, const std::string& message) {
    *this = Response(status, message, location, {});
}

void Response::post(Status status, std::string&& location, std::string&& message) {
    *this = Response(status, std::move(message), std::move(location), {});
}

void Response::error(Status status, std::string&& text) {
    *this = Response(status, {}, {}, std::move(text));
}

Response Response::makePost(Status status, std::string location, std::string message) {
    Response response;
    response.post(status, std::move(location), std::move(message));
    return response;
}

Response Response::makeError(Status status, std::string text) {
    Response response;
    response.error(status, std::move(text));
    return response;
}

Response Response::later(std::shared_ptr<DeferredResponse> deferred) {
    Response response;
    response.mDeferred = std::move(deferred);
    return response;
}

// A Response from later() carries nothing but its deferred pointer and so counts as empty here;
// deferred() tells it from no answer at all.
bool Response::empty() const {
    return mStatus == kNoStatus && mMessage.empty() && mLocation.empty() && mError.empty();
}

std::string Response::serialize() const {
    std::string text = "{\"Status\":";
    text += std::to_string(static_cast<std::uint64_t>(mStatus));
    // Location and error are plain texts: written as JSON strings so that a quote or a
    // backslash in them cannot break the answer.
    if (!mLocation.empty()) {
        text += ",\"Location\":";
        ltjson::Json(mLocation).dump(text);
    }
    if (!mError.empty()) {
        text += ",\"Error\":";
        ltjson::Json(mError).dump(text);
    }
    // The message is JSON already and goes in unquoted: {} gives {"Status":200,"Message":{}},
    // while a bare word such as abc fails the parse below and throws.
    if (!mMessage.empty()) {
        text += ",\"Message\":";
        text += mMessage;
    }
    text += '}';
    std::string error;
    ltjson::Json::parse(text, error);
    if (!error.empty()) throw Exception("KDX Response::serialize() invalid json: " + error);
    return text;
}

// The deferred pointer is not compared, so two later() results are equal whatever they wait for.
bool Response::operator==(const Response& other) const {
    return mStatus == other.mStatus && mMessage == other.mMessage && mLocation == other.mLocation &&
           mError == other.mError;
}

}  // namespace KDX
