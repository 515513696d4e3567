/*
 * Wraps the server's callback interface in a plain call that returns status, location and body.
 * makeServerFolders() switches the process-wide settings, so it belongs before the creation of a
 * server that is to use them. callServer() then sends one request and blocks until the callback
 * has delivered the response or the time limit passes. The folders are not deleted here; the
 * caller gets their path.
 */
#pragma once

// A request server for a test: its folders and settings, and one call to it with its answer
// waited for.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/ServerImpl.h"

namespace KDX::test {

// A fresh folder with data/, config/ and tmp/; the settings in config/ are made the ones in use.
inline boost::filesystem::path makeServerFolders(const std::string& prefix) {
    namespace fs = boost::filesystem;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path(prefix + "%%%%%%%%");
    for (const char* sub : {"data", "config", "tmp"}) fs::create_directories(dir / sub);
    // The stream is a temporary, so the file is written and closed before the settings are reset
    // below.
    std::ofstream((dir / "config" / "VellumSettings.xml").string())
        << "<vellum><settings><threadPoolSize>2</threadPoolSize>"
           "<latticeSerial>GLUE0001</latticeSerial></settings></vellum>";
    Vellum::setConfigDirectory(dir / "config");
    Vellum::Settings::reset();
    return dir;
}

struct ServerAnswer {
    // Keeps this value when no answer came in time.
    Status status = Response::kNoStatus;
    std::string location;
    std::string body;
};

inline ServerAnswer callServer(ServerImpl& server, CallType type, const std::string& uri,
                               const std::string& body = "") {
    // Shared with the callback, because a late answer may arrive after this function has given up
    // and returned. A promise also cannot be copied, which a std::function target must allow.
    auto promise = std::make_shared<std::promise<ServerAnswer>>();
    const Callback callback(Callback::Function(
        [promise](std::uint32_t, CallType kind, const Header& header, const void* text) {
            // Other kinds of call are ignored; a promise takes one value only, so one RESPONSE per
            // request is expected.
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
    // An answer that arrived before this line is not lost, since the promise stores it for the
    // future.
    auto future = promise->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << uri;
        return {};
    }
    return future.get();
}

}  // namespace KDX::test
