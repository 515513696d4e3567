#pragma once

#include "core/common/Status.h"
#include "core/kdx/Response.h"

#include <cstdint>
#include <memory>
#include <string>

namespace KDX {

// What travels with a request to its handler and with an answer back to the requester. Valid
// exactly when mError is empty; only a valid header is written out.
struct Header {
    Status mStatus = Response::kNoStatus;
    std::string mUri;
    std::uint64_t mContentLength = 0;
    std::string mContentType;
    std::string mLocation;
    std::uint32_t mTaskId = 0;
    // Including its leading "?", or empty.
    std::string mQuery;
    Response mError;
    // Replaces the status name when written out.
    std::string mReason;
    // The client connection a request came from (its callback's requester), for the handler
    // of a request that acts on that client's own things only; unset for the server's own
    // requests. Never written out.
    std::weak_ptr<const void> mRequester;
    bool mFromClient = false;

    Header();
    Header(Status status, const std::string& uri, std::uint64_t contentLength, std::string location,
           std::uint32_t taskId);
    Header(Status status, std::string reason, const std::string& uri, std::uint64_t contentLength,
           std::string location, std::uint32_t taskId);
    // Reads what serialize(true) wrote; taskId is used when the text carries none.
    Header(const std::string& json, std::uint32_t taskId);
    Header(const Header&) = default;
    Header(Header&&) = default;
    Header& operator=(const Header&) = default;
    Header& operator=(Header&&) = default;

    void setUri(const std::string& uri);
    void validate();
    bool valid() const { return mError.empty(); }
    std::string getQuery(bool decode) const;
    std::string serialize(bool braces = true) const;
    std::string serializePrettyPrint() const;
};

}  // namespace KDX
