#pragma once

// One call to the request server from a test, its answer waited for.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "core/kdx/ServerImpl.h"

namespace KDX::test {

struct ServerAnswer {
    Status status = Response::kNoStatus;
    std::string location;
    std::string body;
};

inline ServerAnswer callServer(ServerImpl& server, CallType type, const std::string& uri,
                               const std::string& body = "") {
    auto promise = std::make_shared<std::promise<ServerAnswer>>();
    const Callback callback(Callback::Function(
        [promise](std::uint32_t, CallType kind, const Header& header, const void* text) {
            if (kind == RESPONSE) {
                promise->set_value(ServerAnswer{header.mStatus, header.mLocation,
                                                text ? *static_cast<const std::string*>(text) : ""});
            }
            return Response();
        }));
    std::uint32_t id = 0;
    switch (type) {
        case GET:
            id = server.get(uri, body, callback);
            break;
        case PUT:
            id = server.put(uri, body, callback);
            break;
        case POST:
            id = server.post(uri, body, callback);
            break;
        default:
            id = server.del(uri, body, callback);
            break;
    }
    EXPECT_NE(0u, id);
    auto future = promise->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << uri;
        return {};
    }
    return future.get();
}

}  // namespace KDX::test
