#pragma once

#include "core/common/Status.h"

#include <memory>
#include <string>

namespace KDX {

class DeferredResponse;

extern const char* const kContentType;

// The answer of a handler: status, body (JSON text), location and error text.
class Response {
public:
    static constexpr Status kNoStatus = static_cast<Status>(~std::uint64_t{0});

    Response() = default;
    Response(Status status, std::string message, std::string location, std::string error)
        : mStatus(status),
          mMessage(std::move(message)),
          mLocation(std::move(location)),
          mError(std::move(error)) {}

    void post(Status status, const std::string& location, const std::string& message);
    void post(Status status, std::string&& location, std::string&& message);
    void error(Status status, std::string&& text);
    void error(std::uint64_t status, std::string&& text) {
        error(static_cast<Status>(status), std::move(text));
    }

    static Response makePost(Status status, std::string location, std::string message = {});
    static Response makeError(Status status, std::string text);
    // An answer the owner gives later through the deferred response; only owners asked by a
    // request's task (a GET, PUT, POST or DEL addressed to them) may answer so.
    static Response later(std::shared_ptr<DeferredResponse> deferred);
    const std::shared_ptr<DeferredResponse>& deferred() const { return mDeferred; }

    bool empty() const;
    // Compact JSON text; throws KDX::Exception when it would not be valid JSON.
    std::string serialize() const;

    Status status() const { return mStatus; }
    const std::string& message() const { return mMessage; }
    const std::string& location() const { return mLocation; }
    const std::string& errorText() const { return mError; }

    void setStatus(Status status) { mStatus = status; }
    void setMessage(std::string message) { mMessage = std::move(message); }
    void setLocation(std::string location) { mLocation = std::move(location); }
    void setError(std::string error) { mError = std::move(error); }

    bool operator==(const Response& other) const;
    bool operator!=(const Response& other) const { return !(*this == other); }

private:
    Status mStatus = kNoStatus;
    std::string mMessage;
    std::string mLocation;
    std::string mError;
    std::shared_ptr<DeferredResponse> mDeferred;
};

}  // namespace KDX
